// Sign-in by e-mailed code and developer sign-in, what a sign-in stores, sign-out and account
// deletion, against the fake service.
#include "cloud_desktop/cloud_fixture.h"

namespace app_lib::cloud_account::test {
namespace {

// Follows one sign-in from setting the address to the stored session: the code is requested,
// exchanged for a token, and the token is used at once to ask for the account. Each step checks
// what was sent as well as what was answered.
TEST_F(CloudApp, SignInByCodeEndToEnd) {
  // Setting an address answers with the full status, here signed out, and the address comes back
  // without its trailing slash.
  EXPECT_EQ(call("api_set_cloud_service_url", {{"url", base + "/"}}), status_json(false, nullptr, false, nullptr, base, nullptr));

  EXPECT_EQ(call("api_cloud_email_start", email("  user@example.com ")), json(nullptr));
  const auto start = service.requests_to("POST", "/v1/auth/email/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].body, R"({"email":"user@example.com"})");
  EXPECT_EQ(start[0].header("Content-Type"), "application/json");
  // There is no session yet, so both sign-in requests go out without an Authorization header.
  EXPECT_EQ(start[0].header("Authorization"), std::nullopt);

  // The token comes with blanks around it: stored as received, sent without them.
  service.reply("POST", "/v1/auth/email/verify", {.body = R"({"token":"  tok-1  ","expiresIn":3600})"});
  const json signed_in = status_json(true, email("user@example.com"), false, nullptr, base, "session");
  EXPECT_EQ(call("api_cloud_email_verify", {{"email", " user@example.com"}, {"code", " 123456 "}}), signed_in);
  const auto verify = service.requests_to("POST", "/v1/auth/email/verify");
  ASSERT_EQ(verify.size(), 1u);
  // Address and code are both trimmed before they are sent: " 123456 " becomes "123456". The
  // platform and the version go along in the body.
  EXPECT_EQ(verify[0].body, R"({"email":"user@example.com","code":"123456","platform":"macos","appVersion":"0.1.0"})");
  EXPECT_EQ(verify[0].header("Authorization"), std::nullopt);
  const auto me = service.requests_to("GET", "/v1/me");
  ASSERT_EQ(me.size(), 1u) << "the sign-in answers a live status";
  // The blanks are taken off when the header is built, so the stored "  tok-1  " is sent as
  // "Bearer tok-1".
  EXPECT_EQ(me[0].header("Authorization"), "Bearer tok-1");

  EXPECT_EQ(stored_token(), "  tok-1  ");
  EXPECT_EQ(setting("cloud_session_token"), "(none)") << "the token lives in the secret store only";
  EXPECT_EQ(setting("cloud_token_kind"), "session");
  // The address and the token kind are cached as null although the answer above carried both. They
  // are filled in from the settings of the moment, so a cached account cannot bring back an old
  // address.
  EXPECT_EQ(setting("cloud_status_cache"),
            R"({"signedIn":true,"account":{"email":"user@example.com"},"stale":false,"error":null,"serviceUrl":null,"tokenKind":null})");
  EXPECT_EQ(call("api_cloud_status"), signed_in);
  // Signing in makes the cloud available but does not switch to it; the choice remains the device.
  EXPECT_EQ(call("api_get_process_on"), json({{"chosen", "device"}, {"effective", "device"}, {"available", true}}));
}

// The check is deliberately small: after trimming, the address needs an @ and at least three
// bytes. Anything more is left to the service.
TEST_F(CloudApp, AnAddressThatCannotBeAnEmailIsRefusedWithoutARequest) {
  ASSERT_TRUE(call("api_set_cloud_service_url", {{"url", base}}).is_object());
  // " a@ " trims to two bytes and is as short as "@b"; "user.example.com" is long enough but has
  // no @.
  for (const char* address : {"", "   ", "user.example.com", "@b", " a@ "}) {
    EXPECT_EQ(call("api_cloud_email_start", email(address)), err("The cloud service answered with an error: Enter your email address."))
        << address;
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(call("api_cloud_email_start", email("a@b")), json(nullptr)) << "three bytes with an @ are sent";
  EXPECT_EQ(service.requests().size(), 1u);
}

// The token is checked before anything is written, so a bad answer cannot leave a kind or a cached
// status without a token.
TEST_F(CloudApp, ASignInAnswerWithoutAUsableTokenStoresNothing) {
  ASSERT_TRUE(call("api_set_cloud_service_url", {{"url", base}}).is_object());
  const std::string prefix = "The cloud service answered with an error: Unexpected answer: ";
  struct Case {
    const char* body;
    std::string error;  // the whole text, or its start when it ends in "..."
  };
  // Valid JSON without a usable token reads "no token", whether the token is empty, a number,
  // absent, or the answer is an array. A repeated field is named on its own, since either value
  // could be meant. Text that is not JSON, or has more after it, gives the parser's own message,
  // so just its start is fixed.
  const Case cases[] = {
      {R"({"token":""})", prefix + "no token"},
      {R"({"token":5})", prefix + "no token"},
      {R"({"session":"abc"})", prefix + "no token"},
      {R"(["abc"])", prefix + "no token"},
      {R"({"token":"a","token":"b"})", prefix + "duplicate field `token`"},
      {"not json", prefix + "..."},
      {R"({"token":"abc"} and more)", prefix + "..."},
  };
  for (const auto& c : cases) {
    service.reply("POST", "/v1/auth/email/verify", {.body = c.body});
    const json answer = call("api_cloud_email_verify", {{"email", "user@example.com"}, {"code", "1"}});
    ASSERT_TRUE(answer.is_array()) << c.body << " -> " << answer;
    const std::string text = answer[1];
    if (c.error.ends_with("...")) {
      // Cutting the three dots leaves the prefix. The prefix also starts the "no token" answers,
      // so the second condition is needed to tell a parse failure from them.
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3)) && text.find("no token") == std::string::npos) << c.body << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.body;
    }
  }
  // Emptied when the address was set, and left so.
  EXPECT_EQ(stored_token(), "(none)");
  EXPECT_EQ(setting("cloud_token_kind"), "");
  EXPECT_EQ(setting("cloud_status_cache"), "");
  // With no token to use, the live status that follows a good sign-in is not asked for.
  EXPECT_TRUE(service.requests_to("GET", "/v1/me").empty());
}

TEST_F(CloudApp, RefusedSignInsNameTheirCause) {
  ASSERT_TRUE(call("api_set_cloud_service_url", {{"url", base}}).is_object());
  const std::string prefix = "The cloud service answered with an error: ";
  // For a 401 the service's own "bad code" is replaced by a fixed sentence, while the 500 below
  // shows the text the service sent.
  service.reply("POST", "/v1/auth/email/verify", {.status = 401, .body = R"({"error":"bad code"})"});
  EXPECT_EQ(call("api_cloud_email_verify", {{"email", "user@example.com"}, {"code", ""}}), err(prefix + "That code is not right, or it has expired."));
  // An empty code is not refused on this side, unlike an empty address: it goes to the service,
  // which decides.
  EXPECT_EQ(service.requests_to("POST", "/v1/auth/email/verify")[0].body,
            R"({"email":"user@example.com","code":"","platform":"macos","appVersion":"0.1.0"})");
  service.reply("POST", "/v1/auth/email/verify", {.status = 500, .body = R"({"error":"mail system down"})"});
  EXPECT_EQ(call("api_cloud_email_verify", {{"email", "user@example.com"}, {"code", "1"}}), err(prefix + "mail system down"));

  // For the developer sign-in 401 and 404 mean different things: the service refused this one, or
  // it does not offer such a sign-in at all.
  service.reply("POST", "/v1/auth/dev", {.status = 401});
  EXPECT_EQ(call("api_cloud_dev_sign_in", email("dev@example.com")), err(prefix + "The service refused the developer sign-in."));
  service.reply("POST", "/v1/auth/dev", {.status = 404});
  EXPECT_EQ(call("api_cloud_dev_sign_in", email("dev@example.com")), err(prefix + "This service does not allow developer sign-in."));
  EXPECT_EQ(stored_token(), "(none)");

  // Counted beforehand because the earlier cases have already sent requests; the Apple command
  // must add none.
  const auto before = service.requests().size();
  EXPECT_EQ(call("api_cloud_sign_in_apple"), err("Sign in with Apple is available on iPhone and iPad."));
  EXPECT_EQ(service.requests().size(), before);

  // A developer sign-in replaces a shared key.
  ASSERT_EQ(call("api_set_cloud_connection", {{"url", base}, {"token", "shared"}}), json(nullptr));
  service.reply("POST", "/v1/auth/dev", {.body = R"({"token":"dev-token"})"});
  EXPECT_EQ(call("api_cloud_dev_sign_in", email(" dev@example.com ")), status_json(true, email(FakeCloud::kEmail), false, nullptr, base, "session"));
  EXPECT_EQ(service.requests_to("POST", "/v1/auth/dev").back().body, R"({"email":"dev@example.com"})");
  EXPECT_EQ(stored_token(), "dev-token");
}

// Signing out does its work on this device in each case. Telling the service is an extra step, and
// its failure must not keep the token here.
TEST_F(CloudApp, SignOutForgetsTheSessionWhateverTheServiceSays) {
  sign_in();
  EXPECT_EQ(call("api_cloud_sign_out"), json(nullptr));
  const auto logout = service.requests_to("POST", "/v1/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  // The token has to be read before it is cleared, since the service learns from it which session
  // to end.
  EXPECT_EQ(logout[0].header("Authorization"), std::string("Bearer ") + FakeCloud::kSessionToken);
  EXPECT_EQ(logout[0].body, "");
  EXPECT_EQ(stored_token(), "(none)");
  EXPECT_EQ(setting("cloud_token_kind"), "");
  EXPECT_EQ(setting("cloud_status_cache"), "");
  EXPECT_EQ(setting("cloud_url"), base) << "the address stays for the next sign-in";

  // A shared key is only forgotten here.
  ASSERT_EQ(call("api_set_cloud_connection", {{"url", base}, {"token", "shared"}}), json(nullptr));
  EXPECT_EQ(call("api_cloud_sign_out"), json(nullptr));
  // Still the one request of the session above: a shared key has no session of its own to end.
  EXPECT_EQ(service.requests_to("POST", "/v1/auth/logout").size(), 1u);
  EXPECT_EQ(stored_token(), "(none)");

  // A service that cannot be reached is told nothing, and the user is still signed out.
  FakeCloud gone;
  // Stopping the fake leaves an address where nothing answers, so the request fails on the way
  // instead of with a status.
  gone.stop();
  store_session(gone.base_url(), "tok", "session");
  EXPECT_EQ(call("api_cloud_sign_out"), json(nullptr));
  EXPECT_EQ(stored_token(), "(none)");
  EXPECT_EQ(setting("cloud_token_kind"), "");
  // The failure goes to the log only; the command above still answered null.
  const auto told = logged_starting("cloud: could not tell the service about the sign-out: ");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].find("Could not reach Brisel Cloud: ") != std::string::npos) << told[0];
}

// The session is cleared here whether the service deleted the account, refused, failed or was not
// asked at all. The answer's serviceDeleted field keeps the two apart, so the user is not told
// that an account is gone when it is not.
TEST_F(CloudApp, AccountDeletionSignsOutInEveryCase) {
  struct Case {
    const char* name;
    std::string url;
    std::string token;
    std::string kind;
    std::optional<FakeCloud::Reply> reply;
    json answer;
  };
  const std::string signed_out = " You were signed out on this device.";
  // A row without a reply expects no request: with no token, a shared key or no address there is
  // nothing to ask for. Of the rows that do ask, only the 2xx one counts as deleted.
  const Case cases[] = {
      {"signed out", base, "", "session", std::nullopt, {{"serviceDeleted", false}, {"message", "You were not signed in."}}},
      {"shared key", base, "key", "static", std::nullopt, {{"serviceDeleted", false}, {"message", "A shared key has no account on the service."}}},
      {"no address", "", "tok", "session", std::nullopt,
       {{"serviceDeleted", false},
        {"message", "Cloud processing is not available yet. The service's copy of the account was not deleted; you were signed out on this device."}}},
      {"2xx", base, "tok", "session", FakeCloud::Reply{.status = 200, .body = "{}"}, {{"serviceDeleted", true}, {"message", nullptr}}},
      {"401", base, "tok", "session", FakeCloud::Reply{.status = 401},
       {{"serviceDeleted", false}, {"message", "You were signed out, so the account could not be deleted. Sign in and try again."}}},
      {"500", base, "tok", "session", FakeCloud::Reply{.status = 500, .body = "oops"},
       {{"serviceDeleted", false},
        {"message", "The service did not delete the account (The cloud service answered with an error: HTTP 500)." + signed_out}}},
  };
  std::size_t deletes = 0;
  for (const auto& c : cases) {
    // Stored again for each row, because the row before has cleared it.
    store_session(c.url, c.token, c.kind);
    // Filled in first, so that finding it empty afterwards proves it was cleared.
    put_setting("cloud_status_cache", R"({"signedIn":true})");
    if (c.reply) service.reply("DELETE", "/v1/accounts/me", *c.reply);
    EXPECT_EQ(call("api_cloud_delete_account"), c.answer) << c.name;
    const auto sent = service.requests_to("DELETE", "/v1/accounts/me");
    // The fake keeps the requests of all rows, so the count is held against the one before: it
    // stays 0 for the first three rows, then goes to 1, 2 and 3.
    EXPECT_EQ(sent.size(), deletes + (c.reply ? 1 : 0)) << c.name;
    if (c.reply) {
      EXPECT_EQ(sent.back().header("Authorization"), "Bearer tok") << c.name;
    }
    deletes = sent.size();
    EXPECT_EQ(stored_token(), "(none)") << c.name;
    EXPECT_EQ(setting("cloud_token_kind"), "") << c.name;
    EXPECT_EQ(setting("cloud_status_cache"), "") << c.name;
  }
}

}  // namespace
}  // namespace app_lib::cloud_account::test
