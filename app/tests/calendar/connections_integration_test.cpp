// A stored connection after sign-in: the access token handed out or refreshed, the refresh's
// failures, disconnecting with and without the provider's help, and the status commands.
#include <gtest/gtest.h>

#include <limits>

#include "calendar/commands.h"
#include "calendar/microsoft_commands.h"
#include "database/repositories/calendar.h"
#include "database/repositories/microsoft_calendar.h"
#include "sign_in_fixture.h"

namespace app_lib::calendar::test {
namespace {

using brisel_core::database::DateTimeUtc;
using brisel_core::database::repositories::calendar::CalendarRepository;
using brisel_core::database::repositories::calendar::NewConnection;
using brisel_core::database::repositories::microsoft_calendar::MicrosoftCalendarRepository;

// Adds to the sign-in fixture a way to write a connection straight through the repositories, with
// no browser or consent. Each test so chooses the expiry itself, and the first request the
// provider sees comes from the operation under test.
class ConnectionTest : public SignInTest {
 protected:
  // The cast brings the clock's time to the precision that the stored expiries use. The checks
  // that compare a stored expiry with now() rely on this clock standing still until a test
  // advances it.
  DateTimeUtc now() const { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now()); }
  brisel_core::database::Pool& pool() { return *db->pool(); }
  // Carries the same clock and server address that SetUp registers with the app, for the token
  // calls, which take their seams as an argument and do not go through a command.
  CalendarSeams seams() const { return CalendarSeams{.clock = clock, .endpoints_base = provider.base_url()}; }

  // The assertion ends only this helper, not the test that called it, so a failed write is
  // followed by further failures in the test body. The access and refresh tokens are fixed texts
  // that the tests look for later.
  void connect_google(DateTimeUtc expires_at) {
    ASSERT_TRUE(CalendarRepository::upsert_connection(
        pool(), *secrets, NewConnection{"ada@example.com", "tok-stored", "tok-signin-refresh", expires_at, "s", now()}));
  }
  void connect_microsoft(DateTimeUtc expires_at) {
    ASSERT_TRUE(MicrosoftCalendarRepository::upsert_connection(
        pool(), *secrets, NewConnection{"grace@example.com", "tok-stored", "tok-signin-refresh", expires_at, "s", now()}));
  }
  // Reads the connection from the store on every call, so a token saved by an earlier refresh is
  // seen by the next one. The two dereferences presume that the read succeeds and a connection
  // exists: call connect_google first.
  std::expected<std::string, std::string> google_token() {
    return commands::get_valid_access_token(pool(), *secrets, **CalendarRepository::get_connection(pool(), *secrets), seams());
  }
  std::expected<std::string, std::string> microsoft_token() {
    return microsoft_commands::get_valid_access_token(pool(), *secrets, **MicrosoftCalendarRepository::get_connection(pool(), *secrets),
                                                      seams());
  }
};

TEST_F(ConnectionTest, TokenIsRefreshedOnceItExpiresWithinTwoMinutes) {
  // 121 s ahead: handed out as stored, without a request and without reading the environment.
  for (const char* name : {"BRISEL_GOOGLE_CLIENT_ID", "BRISEL_GOOGLE_CLIENT_SECRET", "BRISEL_MICROSOFT_CLIENT_ID"}) unsetenv(name);
  // At 121 s the token is still outside the two-minute margin. The one-second advance below leaves
  // exactly 120 s, which already counts as due.
  connect_google(now() + std::chrono::seconds(121));
  connect_microsoft(now() + std::chrono::seconds(121));
  EXPECT_EQ(google_token(), "tok-stored");
  EXPECT_EQ(microsoft_token(), "tok-stored");
  EXPECT_TRUE(provider.forms().empty());

  // Due, without credentials: the provider's unavailable text.
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(google_token(), std::unexpected(std::string("Google Calendar isn't available in this version of Brisel.")));
  EXPECT_EQ(microsoft_token(), std::unexpected(std::string("Microsoft Outlook Calendar isn't available in this version of Brisel.")));
  set_credentials();
  unsetenv("BRISEL_GOOGLE_CLIENT_SECRET");
  // The client id alone is not enough for Google's refresh. The empty form list after it shows
  // that missing credentials are noticed before anything is sent.
  EXPECT_EQ(google_token(), std::unexpected(std::string("Google Calendar isn't available in this version of Brisel.")));
  EXPECT_TRUE(provider.forms().empty());
  set_credentials();

  // Exactly 120 s ahead: refreshed. Google's answer brings no refresh token, Microsoft's a new
  // one; either way the sign-in's refresh token stays.
  provider.refresh.body = R"({"access_token":"tok-google-2","expires_in":3600})";
  // Both providers' token endpoints answer a refresh from the same canned value, so the body has
  // to be set anew before each of the two calls.
  EXPECT_EQ(google_token(), "tok-google-2");
  provider.refresh.body = R"({"access_token":"tok-ms-2","expires_in":3600,"refresh_token":"tok-ms-new-refresh","scope":"other"})";
  EXPECT_EQ(microsoft_token(), "tok-ms-2");
  const auto forms = provider.forms();
  ASSERT_EQ(forms.size(), 2u);
  // The two forms differ at the end: Google's carries the client secret and no scope, Microsoft's
  // the scopes and no secret.
  EXPECT_EQ(forms[0], "client_id=cid-google&refresh_token=tok-signin-refresh&grant_type=refresh_token&client_secret=sec-google-secret");
  EXPECT_EQ(forms[1],
            "client_id=cid-microsoft&refresh_token=tok-signin-refresh&grant_type=refresh_token"
            "&scope=openid+profile+email+offline_access+User.Read+Calendars.Read");

  // Read back from the store, because the returned token alone would not show that the refresh was
  // saved.
  const auto google = **CalendarRepository::get_connection(pool(), *secrets);
  EXPECT_EQ(google.access_token, "tok-google-2");
  EXPECT_EQ(google.refresh_token, "tok-signin-refresh");
  // The clock has not moved since the refresh, so expires_in of 3600 gives exactly one hour from
  // now().
  EXPECT_EQ(google.token_expires_at, now() + std::chrono::hours(1));
  const auto microsoft = **MicrosoftCalendarRepository::get_connection(pool(), *secrets);
  EXPECT_EQ(microsoft.refresh_token, "tok-signin-refresh");
  // The refresh answered with the scope "other", yet the scope stored at connection time is kept.
  EXPECT_EQ(microsoft.scope, "s");
  // The canned refresh now holds Microsoft's body, so a needless second refresh would return
  // tok-ms-2 here instead of the stored token.
  EXPECT_EQ(google_token(), "tok-google-2") << "valid again for an hour";
}

TEST_F(ConnectionTest, FailedRefreshKeepsTheConnection) {
  // An expiry equal to the present leaves 0 s, well inside the margin, so the first token request
  // has to refresh.
  connect_google(now());
  connect_microsoft(now());
  provider.refresh = {400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})"};
  EXPECT_EQ(google_token(), std::unexpected(std::string(
                                R"(Google token refresh failed (400 Bad Request): {"error":"invalid_grant","error_description":"Token has been expired or revoked."})")));
  // Even invalid_grant does not remove the connection: the account is still reported after the
  // failure.
  EXPECT_EQ(answer(h.call("api_get_calendar_connection_status"))["email"], "ada@example.com");

  // A lifetime whose expiry cannot be represented, either way, stores nothing.
  for (const char* lifetime : {"9223372036854775807", "-9223372036854775808"}) {
    // These are the two limits of a signed 64-bit integer, spliced in as bare digits. The number
    // itself is readable, and it is the expiry worked out from it that cannot be held.
    provider.refresh = {200, std::string(R"({"access_token":"tok-never","expires_in":)") + lifetime + "}"};
    const auto token = microsoft_token();
    ASSERT_FALSE(token);
    EXPECT_NE(token.error().find(lifetime), std::string::npos) << token.error();
    const auto stored = **MicrosoftCalendarRepository::get_connection(pool(), *secrets);
    EXPECT_EQ(stored.access_token, "tok-stored");
    // The unchanged expiry also keeps the token due, so the second lifetime in the loop triggers a
    // refresh of its own.
    EXPECT_EQ(stored.token_expires_at, now());
  }
}

TEST_F(ConnectionTest, GoogleDisconnectRevokesWhenItCanAndForgetsAnyway) {
  // Not connected: nothing to revoke.
  EXPECT_EQ(answer(h.call("api_disconnect_google_calendar")), json(nullptr));
  EXPECT_TRUE(provider.revoked.empty());

  connect_google(now() + std::chrono::hours(1));
  provider.revoke = {400, R"({"error":"invalid_token"})"};
  EXPECT_EQ(answer(h.call("api_disconnect_google_calendar")), json(nullptr));
  EXPECT_EQ(provider.revoked, std::vector<std::string>{"token=tok-stored"});
  // The provider refused the revocation with 400, but the connection is gone all the same. The
  // refusal shows only in the log, not in the command's answer.
  EXPECT_EQ(answer(h.call("api_get_calendar_connection_status")), json(nullptr));
  EXPECT_TRUE(secrets->entries().empty());
  EXPECT_NE(logs().find("Failed to revoke Google Calendar token on disconnect: Google token revoke returned status 400 Bad Request"),
            std::string::npos);

  // The revocation endpoint cannot be reached at all.
  connect_google(now() + std::chrono::hours(1));
  // The port is bound but the server's accept loop is never started, so no request gets an answer.
  // The 300 ms timeout set below keeps that wait short.
  httplib::Server silent;
  const int port = silent.bind_to_any_port("127.0.0.1");
  auto offline = std::make_shared<CalendarSeams>(seams());
  offline->endpoints_base = "http://127.0.0.1:" + std::to_string(port);
  offline->request_timeout = std::chrono::milliseconds(300);
  // SetUp has already registered seams of this type, so they are taken out before the replacement
  // goes in.
  h.app().state().unmanage<CalendarSeams>();
  ASSERT_TRUE(h.app().state().manage(offline));
  EXPECT_EQ(answer(h.call("api_disconnect_google_calendar")), json(nullptr));
  EXPECT_EQ(answer(h.call("api_get_calendar_connection_status")), json(nullptr));
  EXPECT_NE(logs().find("Failed to revoke Google Calendar token on disconnect: Failed to reach Google's revoke endpoint: "), std::string::npos);
  // The log covers both disconnects, so neither failure message may quote the token it tried to
  // revoke.
  EXPECT_EQ(logs().find("tok-stored"), std::string::npos);
}

TEST_F(ConnectionTest, MicrosoftDisconnectOnlyForgets) {
  connect_microsoft(now() + std::chrono::hours(1));
  EXPECT_EQ(answer(h.call("api_get_microsoft_calendar_connection_status"))["email"], "grace@example.com");
  EXPECT_EQ(answer(h.call("api_disconnect_microsoft_calendar")), json(nullptr));
  EXPECT_EQ(answer(h.call("api_get_microsoft_calendar_connection_status")), json(nullptr));
  EXPECT_TRUE(secrets->entries().empty());
  // Forgetting a Microsoft connection is purely local: no revocation, no token request and no
  // profile lookup reaches the server.
  EXPECT_TRUE(provider.revoked.empty() && provider.forms().empty() && provider.bearers.empty());
  EXPECT_EQ(answer(h.call("api_disconnect_microsoft_calendar")), json(nullptr));
}

TEST_F(ConnectionTest, StoreThatCannotBeReadFailsTheStatus) {
  connect_google(now());
  // Set only after connecting, since storing the connection needs a working secret store.
  secrets->set_unavailable("The secret service is not running");
  // answer() turns a failed reply into a two-element array of "err" and the text, which is why
  // index 1 holds the message.
  const auto reply = answer(h.call("api_get_calendar_connection_status"));
  ASSERT_TRUE(reply.is_array()) << reply;
  EXPECT_TRUE(reply[1].get<std::string>().starts_with("Failed to load calendar connection: ")) << reply;
  // The prefix is 38 characters long, counting the space after the colon. No Microsoft connection
  // is stored here, yet the disconnect still reports that the store failed.
  EXPECT_EQ(answer(h.call("api_disconnect_microsoft_calendar")).at(1).get<std::string>().substr(0, 38),
            "Failed to remove calendar connection: ");
}

}  // namespace
}  // namespace app_lib::calendar::test
