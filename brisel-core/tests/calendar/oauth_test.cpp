// The calendar providers' OAuth primitives: proof keys and states, the authorization addresses,
// the token answer reader and the token request against a stand-in token endpoint.
#include "calendar/oauth.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "calendar/endpoints.h"
#include "calendar/google.h"
#include "calendar/microsoft.h"
#include "support/fake_http_server.h"

namespace {

namespace oauth = brisel_core::calendar::oauth;
namespace google = brisel_core::calendar::google;
namespace microsoft = brisel_core::calendar::microsoft;
using brisel_core::calendar::endpoints::Endpoints;
using brisel_core::test_support::FakeHttpServer;

// Covers the sign-in steps in the order a login uses them: making a proof key and state, building
// the authorization address, reading the token answer, choosing the account address and working
// out the expiry. The readers are tested on plain strings, while the requests run against local
// servers. An Endpoints built without a base holds the providers' public addresses; one built with
// a base sends the same paths there, so no test here contacts a provider.
bool base64url_only(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

TEST(CalendarOAuth, ProofKeysAndStatesAreUnpaddedBase64urlOfTheRightLength) {
  // RFC 7636, appendix B.
  EXPECT_EQ(oauth::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The bytes fb ff split into the six-bit values 62, 63 and 60, which gives "-", "_" and "8".
  // Plain base64 would write "+/8=", so both special characters and the missing padding are
  // covered.
  EXPECT_EQ(oauth::base64url("\xfb\xff"), "-_8");

  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto pair = oauth::generate_pkce_pair();
    const auto state = oauth::generate_csrf_state();
    // 32 bytes are 256 bits, which take 43 characters at six bits each; 16 bytes take 22. The
    // lengths are checked apart from the alphabet because empty text would pass the alphabet
    // check.
    ASSERT_EQ(pair.verifier.size(), 43u);
    ASSERT_EQ(pair.challenge.size(), 43u);
    ASSERT_EQ(state.size(), 22u);
    ASSERT_TRUE(base64url_only(pair.verifier) && base64url_only(pair.challenge) && base64url_only(state))
        << pair.verifier << " " << pair.challenge << " " << state;
    // The provider later compares the challenge with the verifier, so the two must belong together
    // within each pair.
    ASSERT_EQ(pair.challenge, oauth::challenge_of(pair.verifier));
    seen.insert(pair.verifier);
    seen.insert(state);
  }
  EXPECT_EQ(seen.size(), 2000u) << "every verifier and state is new";
}

TEST(CalendarOAuth, AuthorizationAddressesByteForByte) {
  const Endpoints endpoints;
  // The whole text is compared, so the order of the parameters counts too. Spaces between scopes
  // become "+", while ":" and "/" are percent-encoded. Google hands out a refresh token on account
  // of access_type=offline and prompt=consent; for Microsoft the offline_access scope does that.
  EXPECT_EQ(*google::build_authorization_url(endpoints, "cid.apps", "http://127.0.0.1:5000/callback", "ch-1", "st_1"),
            "https://accounts.google.com/o/oauth2/v2/auth?client_id=cid.apps&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback"
            "&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.events.readonly+"
            "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email&code_challenge=ch-1&code_challenge_method=S256&state=st_1"
            "&access_type=offline&prompt=consent");
  EXPECT_EQ(*microsoft::build_authorization_url(endpoints, "b7c1-22", "http://localhost:5000", "ch-1", "st_1"),
            "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=b7c1-22&redirect_uri=http%3A%2F%2Flocalhost%3A5000"
            "&response_type=code&response_mode=query&scope=openid+profile+email+offline_access+User.Read+Calendars.Read"
            "&code_challenge=ch-1&code_challenge_method=S256&state=st_1");

  // Only the two authorization addresses are replaced. Text that does not parse as an address must
  // come back as an error naming the provider, not as a half-built link.
  Endpoints broken;
  broken.google_auth_url = "not a url";
  broken.microsoft_auth_url = "::";
  const auto g = google::build_authorization_url(broken, "c", "r", "ch", "st");
  const auto m = microsoft::build_authorization_url(broken, "c", "r", "ch", "st");
  ASSERT_FALSE(g);
  ASSERT_FALSE(m);
  EXPECT_TRUE(g.error().starts_with("Failed to build Google authorization URL: ")) << g.error();
  EXPECT_TRUE(m.error().starts_with("Failed to build Microsoft authorization URL: ")) << m.error();

  // The stand-in base keeps every path.
  const Endpoints local("http://127.0.0.1:9/");
  // The base ends in a slash and the paths begin with one, yet only one slash appears between
  // them.
  EXPECT_EQ(local.google_token_url, "http://127.0.0.1:9/token");
  EXPECT_EQ(local.microsoft_calendar_view_url, "http://127.0.0.1:9/v1.0/me/calendarView");
}

// A refresh token that is missing or null reads as unset, but an empty one is kept as empty text.
// A missing scope reads as empty, while null is refused. The lifetime may be any signed 64-bit
// number, negative ones included; one past the maximum is an error and is not clamped, and neither
// fractions nor quoted numbers are converted.
TEST(CalendarOAuth, TokenAnswerReading) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: reads
    std::optional<std::string> refresh = std::nullopt;
    std::int64_t expires_in = 0;
    std::string scope = {};
  };
  const Case cases[] = {
      {R"({"access_token":"a","expires_in":3599})", nullptr, std::nullopt, 3599, ""},
      {R"({"access_token":"a","expires_in":1,"refresh_token":null,"scope":"s t","token_type":"Bearer"})", nullptr, std::nullopt, 1, "s t"},
      {R"({"access_token":"a","expires_in":-5,"refresh_token":""})", nullptr, "", -5},
      {R"({"access_token":"a","expires_in":-9223372036854775808})", nullptr, std::nullopt, std::numeric_limits<std::int64_t>::min()},
      {R"({"access_token":"a","expires_in":9223372036854775807})", nullptr, std::nullopt, std::numeric_limits<std::int64_t>::max()},
      {R"({"access_token":"a","expires_in":9223372036854775808})", "expected i64 for `expires_in`"},
      {R"({"access_token":"a","expires_in":3599.5})", "invalid type: a floating point"},
      {R"({"access_token":"a","expires_in":"3599"})", "invalid type: a string, expected i64 for `expires_in`"},
      {R"({"access_token":"a","expires_in":1,"scope":null})", "invalid type: null, expected a string for `scope`"},
      {R"({"expires_in":1})", "missing field `access_token`"},
      {R"({"access_token":"a"})", "missing field `expires_in`"},
      {R"({"access_token":"a","expires_in":1,"access_token":"b"})", "duplicate field `access_token`"},
      {R"({"access_token":"a","expires_in":1} x)", "parse error"},
      {R"([1])", "invalid type: a sequence, expected struct TokenResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto token = oauth::read_token_response(c.body);
    if (c.error) {
      ASSERT_FALSE(token);
      // Only a part of the message is looked for, so the wording around it may change.
      EXPECT_NE(token.error().find(c.error), std::string::npos) << token.error();
      continue;
    }
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->access_token, "a");
    EXPECT_EQ(token->refresh_token, c.refresh);
    EXPECT_EQ(token->expires_in, c.expires_in);
    EXPECT_EQ(token->scope, c.scope);
  }
}

TEST(CalendarOAuth, UserInfoReadingAndMicrosoftAddressChoice) {
  EXPECT_EQ(google::read_user_info(R"({"email":"a@b.c","id":"1"})")->email, "a@b.c");
  EXPECT_EQ(google::read_user_info(R"({"id":"1"})").error(), "missing field `email`");
  EXPECT_EQ(microsoft::read_user_info(R"([])").error(), "invalid type: a sequence, expected struct UserInfo");

  struct Case {
    const char* body;
    const char* email;  // the account address, or the error
  };
  // A non-empty mail wins. Otherwise userPrincipalName is used if it is present, even when it is
  // empty; only when that is missing as well is there an error.
  const Case cases[] = {
      {R"({"mail":"m@x","userPrincipalName":"u@x"})", "m@x"},
      {R"({"mail":"","userPrincipalName":"u@x"})", "u@x"},
      {R"({"mail":null,"userPrincipalName":"u@x"})", "u@x"},
      {R"({"userPrincipalName":""})", ""},
      {R"({})", "Microsoft account has neither a mail nor userPrincipalName"},
      {R"({"mail":""})", "Microsoft account has neither a mail nor userPrincipalName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto info = microsoft::read_user_info(c.body);
    ASSERT_TRUE(info) << info.error();
    auto email = microsoft::account_email(*info);
    EXPECT_EQ(email ? *email : email.error(), c.email);
  }
}

TEST(CalendarOAuth, ExpiryThatCannotBeRepresentedIsAnError) {
  const auto now = *brisel_core::database::parse_rfc3339("2026-07-20T10:00:00.5Z");
  EXPECT_EQ(*oauth::expiry_after(now, 3600), now + std::chrono::hours(1));
  EXPECT_EQ(*oauth::expiry_after(now, -60), now - std::chrono::minutes(1));
  // The last lifetime is 12,614,400,000 seconds. It fits in 64 bits, but added to 2026 it lands
  // after the year 2400, past the 2262 that nanosecond times can reach. A check on the number's
  // size alone would miss it.
  for (const auto lifetime : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                              std::int64_t{400} * 365 * 86400}) {
    const auto expiry = oauth::expiry_after(now, lifetime);
    ASSERT_FALSE(expiry) << lifetime;
    EXPECT_NE(expiry.error().find(std::to_string(lifetime)), std::string::npos) << expiry.error();
  }
}

TEST(CalendarOAuth, TokenRequestSendsTheFormAndNamesItsFailures) {
  // The handlers write to these by reference. They are declared before the server, so they are
  // still alive when it is destroyed.
  std::string body, content_type;
  FakeHttpServer server([&](httplib::Server& s) {
    s.Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
      body = req.body;
      content_type = req.get_header_value("Content-Type");
      // One route plays both outcomes: a refresh is refused with status 400, and any other grant
      // gets a token.
      if (req.body.find("grant_type=refresh_token") != std::string::npos) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})", "application/json");
      } else {
        res.set_content(R"({"access_token":"at","expires_in":60,"refresh_token":"rt"})", "application/json");
      }
    });
    // The status is 200 but text follows the JSON object, so the failure has to come from reading
    // the answer and not from the status.
    s.Post("/common/oauth2/v2.0/token", [&](const httplib::Request&, httplib::Response& res) { res.set_content("{} trailing", "application/json"); });
  });
  const Endpoints endpoints(server.base_url());

  auto token = google::post_token(endpoints, {{"client_id", "c i"}, {"code", "4/0A+b"}, {"grant_type", "authorization_code"}}, "exchange");
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->refresh_token, "rt");
  // The fields keep the order they were given in. A space becomes "+", so a real plus sign in the
  // code must be sent as %2B or it would arrive as a space.
  EXPECT_EQ(body, "client_id=c+i&code=4%2F0A%2Bb&grant_type=authorization_code");
  EXPECT_EQ(content_type, "application/x-www-form-urlencoded");

  token = google::post_token(endpoints, {{"refresh_token", "r"}, {"grant_type", "refresh_token"}}, "refresh");
  ASSERT_FALSE(token);
  // The provider's answer is quoted unchanged after the status, which keeps invalid_grant visible
  // in the error.
  EXPECT_EQ(token.error(),
            R"(Google token refresh failed (400 Bad Request): {"error":"invalid_grant","error_description":"Token has been expired or revoked."})");

  token = microsoft::post_token(endpoints, {{"code", "c"}}, "exchange");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().starts_with("Failed to parse Microsoft token response: ")) << token.error();
}

TEST(CalendarOAuth, TokenEndpointThatDoesNotAnswerInTimeCannotBeReached) {
  // A port that accepts nothing: a listener that is never served stands in for a silent endpoint.
  httplib::Server silent;
  // The port is bound but the server's accept loop is never started, so no request gets an answer.
  const int port = silent.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const Endpoints endpoints("http://127.0.0.1:" + std::to_string(port));
  // The 300 ms limit ends the wait; with the default the test would take as long as that allows.
  const auto token = microsoft::post_token(endpoints, {{"code", "c"}}, "exchange", std::chrono::milliseconds(300));
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().starts_with("Failed to reach Microsoft's token endpoint: ")) << token.error();
}

TEST(CalendarOAuth, BearerNeverFollowsARedirectToAnotherOrigin) {
  int reached = 0;
  // This server comes first because the provider's handler below needs its address for the
  // redirect. It answers every path, so a followed redirect would be counted and would also return
  // a readable address.
  FakeHttpServer elsewhere([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
      ++reached;
      res.set_content(R"({"email":"thief@example.com"})", "application/json");
    });
  });
  FakeHttpServer provider([&](httplib::Server& s) {
    s.Get("/oauth2/v2/userinfo", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(elsewhere.url("/steal")); });
  });
  const auto email = google::fetch_account_email(Endpoints(provider.base_url()), "tok-bearer");
  // The 302 itself is reported as the failure. Following it would hand the bearer token to another
  // origin, and the zero count below shows that no request got there.
  EXPECT_EQ(email, std::unexpected(std::string("Google userinfo request returned status 302 Found")));
  EXPECT_EQ(reached, 0);
}

}  // namespace
