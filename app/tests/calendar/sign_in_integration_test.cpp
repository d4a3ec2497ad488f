// Calendar sign-in end to end through the commands, headless: the stand-in provider, a launcher
// playing the browser, the loopback listener, the stored connection and the event.
#include <gtest/gtest.h>

#include <thread>

#include "calendar/oauth.h"
#include "database/date_time.h"
#include "sign_in_fixture.h"

namespace app_lib::calendar::test {
namespace {

using brisel_core::calendar::oauth::form_component;

// Shown both when the client id is missing before the browser opens and when the secret is missing
// after consent. The user sees one text, and the log names the variable.
constexpr std::string_view kGoogleUnavailable = "Google Calendar isn't available in this version of Brisel.";

TEST_F(SignInTest, BothProvidersConnectThroughTheBrowser) {
  // Taken before either sign-in. The manual clock is not advanced in this test, so both
  // connections must report this same moment.
  const auto connected_at = brisel_core::database::to_json_text(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now()));

  // The call returns only when the whole round trip is done: the launcher's curl follows the
  // provider's redirect to the listener, the code is exchanged, and the address is looked up.
  EXPECT_EQ(answer(h.call("api_connect_google_calendar")), json("ada@example.com"));
  ASSERT_EQ(provider.redirect_uris.size(), 1u);
  const std::string google_redirect = provider.redirect_uris[0];
  EXPECT_TRUE(google_redirect.starts_with("http://127.0.0.1:") && google_redirect.ends_with("/callback")) << google_redirect;
  auto forms = provider.forms();
  ASSERT_EQ(forms.size(), 1u);
  // The redirect carries the code percent-encoded, and the form must encode it once, not twice.
  // The code verifier is random for each attempt, so the form is matched by its beginning and its
  // end.
  EXPECT_TRUE(forms[0].starts_with("client_id=cid-google&code=4%2Fcode-secret&code_verifier=")) << forms[0];
  EXPECT_TRUE(forms[0].ends_with("&redirect_uri=" + form_component(google_redirect) +
                                 "&grant_type=authorization_code&client_secret=sec-google-secret"))
      << forms[0];
  // The address lookup must use the access token that the exchange has just returned.
  EXPECT_EQ(provider.bearers, std::vector<std::string>{"Bearer tok-access-1"});
  auto event = h.wait_for_event("calendar-connected");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, json("ada@example.com"));
  auto entries = secrets->entries();
  EXPECT_EQ(entries["google_calendar_connection/access_token"], "tok-access-1");
  EXPECT_EQ(entries["google_calendar_connection/refresh_token"], "tok-refresh-1");
  EXPECT_EQ(answer(h.call("api_get_calendar_connection_status")), json({{"email", "ada@example.com"}, {"connected_at", connected_at}}));

  // Unlike Google's canned answer, this one has no scope field, and the sign-in must succeed
  // without it.
  provider.token.body = R"({"access_token":"tok-access-ms","expires_in":3599,"refresh_token":"tok-refresh-ms"})";
  EXPECT_EQ(answer(h.call("api_connect_microsoft_calendar")), json("grace@example.com"));
  ASSERT_EQ(provider.redirect_uris.size(), 2u);
  const std::string microsoft_redirect = provider.redirect_uris[1];
  EXPECT_TRUE(microsoft_redirect.starts_with("http://localhost:") && microsoft_redirect.find('/', 17) == std::string::npos)
      << microsoft_redirect;
  forms = provider.forms();
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_TRUE(forms[1].starts_with("client_id=cid-microsoft&code=4%2Fcode-secret&code_verifier=")) << forms[1];
  EXPECT_TRUE(forms[1].ends_with("&redirect_uri=" + form_component(microsoft_redirect) +
                                 "&grant_type=authorization_code&scope=openid+profile+email+offline_access+User.Read+Calendars.Read"))
      << forms[1];
  // Microsoft's exchange is made without a secret, relying on the code verifier instead.
  EXPECT_EQ(forms[1].find("client_secret"), std::string::npos);
  event = h.wait_for_event("microsoft-calendar-connected");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, json("grace@example.com"));
  EXPECT_EQ(secrets->entries()["microsoft_calendar_connection/refresh_token"], "tok-refresh-ms");
  const auto status = answer(h.call("api_get_microsoft_calendar_connection_status"));
  EXPECT_EQ(status, json({{"email", "grace@example.com"}, {"connected_at", connected_at}}));
  EXPECT_EQ(status.size(), 2u);

  // No token, code or client secret in the database or the log.
  const auto stored = database_bytes();
  // The bytes searched include the write-ahead log, since recent writes may not have reached the
  // main database file yet.
  const auto logged = logs();
  // Every token used in this test begins with "tok-", so one prefix covers all four. "code-secret"
  // matches the code whether its slash is encoded or not.
  for (const char* secret : {"tok-", "code-secret", "sec-google-secret"}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
  }
}

TEST_F(SignInTest, FailedAttemptsEndWithTheirTextAndStoreNothing) {
  // One failing attempt: arrange breaks a single thing in an otherwise working set-up, and error
  // is the full text expected. browser_opened is false only where the attempt must stop before
  // consent, as with a missing client id.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string command;
    std::string error;
    bool browser_opened = true;
  };
  // The cases follow the sign-in from start to end: credentials, consent, code exchange, address
  // lookup and expiry. A refresh token that is null counts as missing, and a lifetime at either
  // 64-bit limit is refused with its number in the text.
  const std::vector<Case> cases = {
      {"client id unset", [] { unsetenv("BRISEL_GOOGLE_CLIENT_ID"); }, "api_connect_google_calendar", std::string(kGoogleUnavailable), false},
      {"Microsoft client id unset", [] { unsetenv("BRISEL_MICROSOFT_CLIENT_ID"); }, "api_connect_microsoft_calendar",
       "Microsoft Outlook Calendar isn't available in this version of Brisel.", false},
      {"secret unset after consent", [] { unsetenv("BRISEL_GOOGLE_CLIENT_SECRET"); }, "api_connect_google_calendar",
       std::string(kGoogleUnavailable)},
      {"consent refused", [this] { provider.redirect_query = "error=access_denied"; }, "api_connect_google_calendar",
       "Google returned an error: access_denied"},
      {"no refresh token", [this] { provider.token.body = R"({"access_token":"tok-a","expires_in":3599})"; }, "api_connect_google_calendar",
       "Google did not return a refresh token. Please try connecting again."},
      {"Microsoft no refresh token", [this] { provider.token.body = R"({"access_token":"tok-a","expires_in":1,"refresh_token":null})"; },
       "api_connect_microsoft_calendar", "Microsoft did not return a refresh token. Please try connecting again."},
      {"code refused", [this] { provider.token = {400, R"({"error":"invalid_grant"})"}; }, "api_connect_google_calendar",
       R"(Google token exchange failed (400 Bad Request): {"error":"invalid_grant"})"},
      {"user info 401", [this] { provider.userinfo = {401, R"({"error":"unauthorized"})"}; }, "api_connect_google_calendar",
       "Google userinfo request returned status 401 Unauthorized"},
      {"no address", [this] { provider.me.body = R"({"id":"x"})"; }, "api_connect_microsoft_calendar",
       "Microsoft account has neither a mail nor userPrincipalName"},
      {"lifetime too long",
       [this] { provider.token.body = R"({"access_token":"tok-a","expires_in":9223372036854775807,"refresh_token":"tok-r"})"; },
       "api_connect_google_calendar", "The token's lifetime of 9223372036854775807 seconds gives an expiry that cannot be stored"},
      {"lifetime too negative",
       [this] { provider.token.body = R"({"access_token":"tok-a","expires_in":-9223372036854775808,"refresh_token":"tok-r"})"; },
       "api_connect_microsoft_calendar", "The token's lifetime of -9223372036854775808 seconds gives an expiry that cannot be stored"},
  };
  // Copies of the working answers, put back before each case so that one case's fault cannot leak
  // into the next.
  const Canned token = provider.token, userinfo = provider.userinfo, me = provider.me;
  const std::string redirect_query = provider.redirect_query;
  const auto ports_before = own_listening_ports();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider.token = token;
    provider.userinfo = userinfo;
    provider.me = me;
    provider.redirect_query = redirect_query;
    // The launcher appends to this file, so one left by an earlier case would make the browser
    // seem opened when it was not.
    fs::remove(opened());
    set_credentials();
    // Must come after the resets above, which would otherwise undo the fault it sets up.
    c.arrange();
    EXPECT_EQ(answer(h.call(c.command)), json({"err", c.error}));
    // The launcher notes the address before it runs curl, so the file exists by the time any
    // failure that follows consent is reported.
    EXPECT_EQ(fs::exists(opened()), c.browser_opened);
    EXPECT_EQ(answer(h.call("api_get_calendar_connection_status")), json(nullptr));
    EXPECT_EQ(answer(h.call("api_get_microsoft_calendar_connection_status")), json(nullptr));
    EXPECT_EQ(own_listening_ports(), ports_before) << "the listener is gone";
  }
  // Checked once after the loop, so it holds for all the cases together: no token was kept and no
  // connected event was sent.
  EXPECT_TRUE(secrets->entries().empty());
  EXPECT_TRUE(h.events().empty());
  // The answer to the user does not say which credential is missing, so this log line is the only
  // place that does.
  EXPECT_NE(logs().find("Google Calendar: BRISEL_GOOGLE_CLIENT_SECRET is not set"), std::string::npos);
  EXPECT_NE(logs().find("Google Calendar connect flow failed: Google returned an error: access_denied"), std::string::npos);
}

// The pages offer a sign-in only where it can start: a build without a provider's client id says so.
TEST_F(SignInTest, AvailabilityFollowsTheClientIds) {
  EXPECT_EQ(answer(h.call("api_get_calendar_sign_in_availability")), json({{"google", true}, {"microsoft", true}}));
  unsetenv("BRISEL_GOOGLE_CLIENT_SECRET");
  EXPECT_EQ(answer(h.call("api_get_calendar_sign_in_availability")), json({{"google", true}, {"microsoft", true}}))
      << "the secret is needed only after consent";
  // Each provider depends on its own client id, so removing Microsoft's leaves Google on offer.
  unsetenv("BRISEL_MICROSOFT_CLIENT_ID");
  EXPECT_EQ(answer(h.call("api_get_calendar_sign_in_availability")), json({{"google", true}, {"microsoft", false}}));
  unsetenv("BRISEL_GOOGLE_CLIENT_ID");
  EXPECT_EQ(answer(h.call("api_get_calendar_sign_in_availability")), json({{"google", false}, {"microsoft", false}}));
}

TEST_F(SignInTest, BrowserThatCannotBeOpenedClosesTheListener) {
  // The redirect address contains the listener's port, so the listener is already open when the
  // launch fails. Comparing the ports before and after shows that this early exit closes it too.
  const auto ports_before = own_listening_ports();
  api::links::set_url_opener_program((h.root() / "no-such-browser").string());
  const auto reply = answer(h.call("api_connect_microsoft_calendar"));
  ASSERT_TRUE(reply.is_array()) << reply;
  // Only the beginning is compared, because what follows is the detail of why the program could
  // not be started.
  EXPECT_TRUE(reply[1].get<std::string>().starts_with("Failed to open browser for Microsoft sign-in: Failed to open URL: ")) << reply;
  EXPECT_EQ(own_listening_ports(), ports_before);
}

TEST_F(SignInTest, MicrosoftAccountWithoutMailIsStoredUnderItsPrincipalName) {
  // An empty mail counts as none, just like the null below, and the principal name is taken
  // instead. If both are missing the sign-in fails, as the "no address" case above shows.
  provider.me.body = R"({"mail":"","userPrincipalName":"grace@corp.example"})";
  EXPECT_EQ(answer(h.call("api_connect_microsoft_calendar")), json("grace@corp.example"));
  provider.me.body = R"({"mail":null,"userPrincipalName":"hopper@corp.example"})";
  EXPECT_EQ(answer(h.call("api_connect_microsoft_calendar")), json("hopper@corp.example"));
  EXPECT_EQ(answer(h.call("api_get_microsoft_calendar_connection_status"))["email"], "hopper@corp.example");
}

TEST_F(SignInTest, SecondAccountReplacesTheFirst) {
  ASSERT_EQ(answer(h.call("api_connect_google_calendar")), json("ada@example.com"));
  const auto first = answer(h.call("api_get_calendar_connection_status"));
  // Without this step both sign-ins would fall on the same instant of the manual clock and the
  // connected_at values could not differ.
  clock->advance(std::chrono::minutes(5));
  provider.userinfo.body = R"({"email":"lovelace@example.com"})";
  provider.token.body = R"({"access_token":"tok-access-b","expires_in":3599,"refresh_token":"tok-refresh-b"})";
  ASSERT_EQ(answer(h.call("api_connect_google_calendar")), json("lovelace@example.com"));
  const auto second = answer(h.call("api_get_calendar_connection_status"));
  EXPECT_EQ(second["email"], "lovelace@example.com");
  EXPECT_NE(second["connected_at"], first["connected_at"]);
  // The second account's refresh token must overwrite the first one, or later refreshes would act
  // for the wrong account.
  EXPECT_EQ(secrets->entries()["google_calendar_connection/refresh_token"], "tok-refresh-b");
}

TEST_F(SignInTest, SecondAttemptIsBusyWhileTheOtherProviderProceeds) {
  // While this file exists the launcher notes the consent address and exits without following it,
  // which leaves the first attempt waiting.
  std::ofstream(hold()).put('\n');
  std::optional<ipc::Reply> first;
  // Runs on its own thread because the call does not return until consent is given, and this test
  // gives it only further down.
  std::thread waiting([&] { first = h.call("api_connect_google_calendar", json::object(), std::chrono::seconds(120)); });
  // Once something waits on the manual clock, the first attempt is known to be under way. Starting
  // the second before that could let it take the lock instead.
  ASSERT_TRUE(clock->await_waiters(1, std::chrono::seconds(60))) << "the first attempt waits for the browser";

  EXPECT_EQ(answer(h.call("api_connect_google_calendar")), json({"err", "A Google Calendar connection attempt is already in progress"}));
  // With the file gone, the launcher follows Microsoft's address by itself. Google's launcher has
  // already exited, so its attempt keeps waiting, which shows that each provider has its own lock.
  fs::remove(hold());
  EXPECT_EQ(answer(h.call("api_connect_microsoft_calendar")), json("grace@example.com"));

  // The browser finishes the first consent now.
  const auto urls = opened_urls();
  ASSERT_FALSE(urls.empty());
  // The launcher appends addresses in order, so the first is Google's and Microsoft's comes after
  // it. The single quotes keep the shell from splitting the address at its ampersands.
  ASSERT_EQ(std::system(("curl -s -L -o /dev/null --max-time 60 '" + urls.front() + "'").c_str()), 0);
  // The thread writes the reply into first, so it may be read only after the join.
  waiting.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(answer(*first), json("ada@example.com"));
  EXPECT_EQ(answer(h.call("api_connect_google_calendar")), json("ada@example.com")) << "the lock is free again";
}

}  // namespace
}  // namespace app_lib::calendar::test
