// The account status in each situation the service can put it in, the refused-token rule, the
// texts of the service's failure answers, and the client header every request carries.
#include "cloud/seams.h"
#include "cloud_desktop/cloud_fixture.h"
#include "sync/process_state.h"

namespace app_lib::cloud_account::test {
namespace {

// Each row writes address, token and kind straight into the stores and asks for the status once.
// The commands are avoided because they would clean the values or sign out on a change of address,
// and the cache has to live on from row to row.
TEST_F(CloudApp, StatusInEverySituation) {
  FakeCloud gone;
  // Taken before the fake stops, so it is a well-formed address at which nothing listens.
  const std::string unreachable = gone.base_url();
  gone.stop();
  const std::string me_email = FakeCloud::kEmail;
  const std::string failed = "The cloud service answered with an error: ";
  struct Case {
    const char* name;
    std::string url;
    std::string token;
    std::string kind;
    std::optional<FakeCloud::Reply> me;  // what GET /v1/me answers this time
    json expected;                       // an "error" ending in "..." is matched by its start
  };
  // In order: the last rows read the cache the one before them filled.
  const Case cases[] = {
      {"no token stored", base, "  ", "session", std::nullopt, status_json(false, nullptr, false, nullptr, base, nullptr)},
      {"no service address", " / ", "tok", "session", std::nullopt, status_json(false, nullptr, false, nullptr, nullptr, nullptr)},
      {"unreachable, empty cache", unreachable, "tok", "session", std::nullopt,
       status_json(true, nullptr, true, failed + "Could not reach Brisel Cloud: ...", unreachable, "session")},
      {"401", base, "key", "static", FakeCloud::Reply{.status = 401}, status_json(false, nullptr, false, "Sign in to use Brisel Cloud", base, nullptr)},
      {"403 with a shared key", base, "key", "static", FakeCloud::Reply{.status = 403}, status_json(true, nullptr, false, nullptr, base, "static")},
      {"403 with a session", base, "tok", "session", FakeCloud::Reply{.status = 403}, status_json(true, nullptr, true, failed + "HTTP 403", base, "session")},
      {"another failure", base, "tok", "session", FakeCloud::Reply{.status = 500, .body = R"({"error":"maintenance"})"},
       status_json(true, nullptr, true, failed + "maintenance", base, "session")},
      {"2xx that cannot be read", base, "tok", "session", FakeCloud::Reply{.status = 200, .body = R"({"account":"me"})"},
       status_json(true, nullptr, true, "Unexpected answer: ...", base, "session")},
      {"2xx", base, "tok", "session", FakeCloud::Reply{.status = 200, .body = R"({"account":{"email":"a@b.test"}})"},
       status_json(true, email("a@b.test"), false, nullptr, base, "session")},
      {"stale: the cached account", base, "key", "static", FakeCloud::Reply{.status = 503, .body = R"({"code":"capacity"})"},
       status_json(true, email("a@b.test"), true, "Brisel Cloud is full for today. Try again tomorrow, or process this one on the device.", base,
                   "static")},
      {"stale at another address", unreachable, "tok", "session", std::nullopt,
       status_json(true, email("a@b.test"), true, failed + "Could not reach Brisel Cloud: ...", unreachable, "session")},
  };
  for (const auto& c : cases) {
    put_setting("cloud_url", c.url);
    ASSERT_TRUE(secrets->inner.set(kTokenEntry, c.token));
    put_setting("cloud_token_kind", c.kind);
    // Rows without a reply stop before the request or go to the address where nothing answers.
    if (c.me) service.reply("GET", "/v1/me", *c.me);
    json got = call("api_cloud_status");
    json expected = c.expected;
    if (expected["error"].is_string() && expected["error"].get<std::string>().ends_with("...")) {
      // The rest of such a text comes from the network or the parser, so only its start is
      // compared. The expected text is then put into the answer, and the comparison below still
      // covers the other fields.
      const std::string start = expected["error"].get<std::string>().substr(0, expected["error"].get<std::string>().size() - 3);
      ASSERT_TRUE(got["error"].is_string() && got["error"].get<std::string>().starts_with(start)) << c.name << ": " << got;
      got["error"] = expected["error"];
    }
    EXPECT_EQ(got, expected) << c.name;
  }
  // The two rows after the good answer failed, and their errors and stale marks did not reach the
  // cache.
  EXPECT_EQ(setting("cloud_status_cache"), R"({"signedIn":true,"account":{"email":"a@b.test"},"stale":false,"error":null,"serviceUrl":null,"tokenKind":null})")
      << "only a good answer writes the cache";
}

// The refused-token rule has three conditions: the answer is a 401, the token is a session token,
// and the request carried it. If one is missing, the stored token stays.
TEST_F(CloudApp, ARefusedSessionTokenSignsOutOnceAndAnythingElseKeepsIt) {
  sign_in();
  service.reply("GET", "/v1/me", {.status = 401});
  EXPECT_EQ(call("api_cloud_status"), status_json(false, nullptr, false, "Sign in to use Brisel Cloud", base, nullptr));
  EXPECT_EQ(stored_token(), "(none)");
  EXPECT_EQ(setting("cloud_token_kind"), "");
  EXPECT_EQ(setting("cloud_status_cache"), "");
  // Counted because the line must appear once for one refusal, and not again when the status is
  // asked for later.
  EXPECT_EQ(log.count(kRefusedLine), 1u);
  const auto asked = service.requests_to("GET", "/v1/me").size();
  // The error is null this time: the refusal was reported by the call that met it, and from then
  // on this is an ordinary signed-out state.
  EXPECT_EQ(call("api_cloud_status"), status_json(false, nullptr, false, nullptr, base, nullptr));
  EXPECT_EQ(service.requests_to("GET", "/v1/me").size(), asked) << "signed out: nothing left to ask with";

  // A shared key stays through a refusal.
  ASSERT_EQ(call("api_set_cloud_connection", {{"url", base}, {"token", "shared"}}), json(nullptr));
  // The 401 set above is still what the fake answers here. The status reads as signed out, yet the
  // key is kept, as the next lines check.
  EXPECT_EQ(call("api_cloud_status"), status_json(false, nullptr, false, "Sign in to use Brisel Cloud", base, nullptr));
  EXPECT_EQ(stored_token(), "shared");
  EXPECT_EQ(setting("cloud_token_kind"), "static");

  // A 401 to a request sent without the token (a sign-in) is not about the stored one.
  store_session(base, "tok", "session");
  service.reply("POST", "/v1/auth/email/verify", {.status = 401});
  // Failed commands answer with an array. This 401 is about the code that was typed, so it must
  // not end the session already stored.
  EXPECT_TRUE(call("api_cloud_email_verify", {{"email", "user@example.com"}, {"code", "0"}}).is_array());
  EXPECT_EQ(stored_token(), "tok");
  EXPECT_EQ(setting("cloud_token_kind"), "session");
  // Still the single line from the first refusal; neither the shared key nor the failed sign-in
  // added one.
  EXPECT_EQ(log.count(kRefusedLine), 1u);
}

// The texts are tested through the request for a code, since it needs an address but no session.
TEST_F(CloudApp, FailureAnswersReadAsTheUserSeesThem) {
  ASSERT_TRUE(call("api_set_cloud_service_url", {{"url", base}}).is_object());
  const std::string service_error = "The cloud service answered with an error: ";
  const std::string wait = "Brisel Cloud asked us to wait. Try again in ";
  const std::string full = "Brisel Cloud is full for today. Try again tomorrow, or process this one on the device.";
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string shown;
  };
  // Retry-After is read as whole seconds, with a leading plus allowed. A fraction, a date, a
  // number too large to hold or no header at all gives 0. A 503 means "full" only with the code
  // "capacity", which wins over an error text. 426, 401 and 413 have fixed texts whatever the body
  // says. Otherwise the service's error is shown if it is a string, and the bare status if not.
  const Case cases[] = {
      {429, {{"Retry-After", "120"}}, "", wait + "120 seconds."},
      {429, {{"Retry-After", "+30"}}, "", wait + "30 seconds."},
      {429, {{"Retry-After", "1.5"}}, "", wait + "0 seconds."},
      {429, {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, "", wait + "0 seconds."},
      {429, {{"Retry-After", "99999999999999999999999"}}, "", wait + "0 seconds."},
      {429, {}, R"({"error":"slow down"})", wait + "0 seconds."},
      {503, {}, R"({"code":"capacity"})", full},
      {503, {}, R"({"code":"capacity","error":"full"})", full},
      {503, {}, R"({"error":"back soon"})", service_error + "back soon"},
      {503, {}, "", service_error + "HTTP 503"},
      {503, {}, R"({"code":"maintenance"})", service_error + "HTTP 503"},
      {426, {}, R"({"minVersion":"9.0.0","error":"too old"})", "Update Brisel to keep using Cloud"},
      {426, {}, R"({"minVersion":9})", "Update Brisel to keep using Cloud"},
      {401, {}, R"({"error":"who are you"})", "Sign in to use Brisel Cloud"},
      {413, {}, R"({"error":"big"})", service_error + "The recording is too large for Brisel Cloud."},
      {500, {}, "<html>Internal error</html>", service_error + "HTTP 500"},
      {500, {}, R"({"error":42})", service_error + "HTTP 500"},
  };
  for (const auto& c : cases) {
    service.reply("POST", "/v1/auth/email/start", {.status = c.status, .body = c.body, .headers = c.headers});
    EXPECT_EQ(call("api_cloud_email_start", email("user@example.com")), err(c.shown)) << c.status << " " << c.body;
  }
}

// Downloads of files go through the same token rules as the account requests, but pass the body on
// in pieces and can begin at an offset.
TEST_F(CloudApp, FilesAreFetchedWithTheTokenFromWhereTheyStopped) {
  namespace account = brisel_core::cloud::account;
  const std::string path = "/v1/models/tolmar/files/encoder.onnx";
  std::string body;
  auto fetch = [&](std::optional<std::uint64_t> offset) {
    // Emptied on each call, so the text compared later comes from one download alone.
    body.clear();
    return account::get_authed(context(), path, offset, nullptr, [&](std::string_view piece) {
      body.append(piece);
      return true;
    });
  };
  // The address is checked before the token. With neither stored the answer is "not available",
  // and once the address is there it becomes "sign in".
  EXPECT_EQ(fetch(0).error(), brisel_core::cloud::processing::CloudError::not_available());
  put_setting("cloud_url", base);
  EXPECT_EQ(fetch(0).error(), brisel_core::cloud::processing::CloudError::sign_in());

  // The blanks around the stored token are not sent, just as with the account requests.
  store_session(base, " tok ", "session");
  service.reply("GET", path, {.status = 200, .body = "model bytes"});
  auto whole = fetch(0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(body, "model bytes");
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer tok");
  // An offset of 0 asks for the whole file, so no Range header is sent.
  EXPECT_EQ(service.requests().back().header("Range"), std::nullopt);
  // With 1048576 bytes already held, the next one wanted has that same number, counting from 0.
  // The range is left open at its end, so the file's size need not be known.
  ASSERT_TRUE(fetch(1048576));
  EXPECT_EQ(service.requests().back().header("Range"), "bytes=1048576-");

  // A refused session token signs out here too; the caller still gets the answer.
  service.reply("GET", path, {.status = 401});
  auto refused = fetch(std::nullopt);
  // An answer with a refusing status is still a result and not an error. The caller must look at
  // the status itself before using what arrived.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(stored_token(), "(none)");
  EXPECT_EQ(log.count(kRefusedLine), 1u);
}

TEST_F(CloudApp, EveryRequestNamesTheClientUnlessTheVersionCannotBeSent) {
  // Declared first, so the version is put back when the test ends, even if a check fails midway.
  // Without it, later tests in the same process would see the versions set here.
  brisel_core::process_state::Scope version_put_back;  // the version is the process's
  ASSERT_TRUE(call("api_set_cloud_service_url", {{"url", base}}).is_object());
  // Each use sends a real request and expects it to succeed, so the last case also shows that a
  // missing header does not stop the request.
  auto client_header = [&] {
    EXPECT_EQ(call("api_cloud_email_start", email("user@example.com")), json(nullptr));
    return service.requests().back().header("X-Brisel-Client");
  };
  EXPECT_EQ(client_header(), "macos/0.1.0") << "before set-up stores its version";
  brisel_core::cloud::seams::set_client_version("");
  // An empty version is still sendable: the header stays, with nothing after the slash.
  EXPECT_EQ(client_header(), "macos/");
  brisel_core::cloud::seams::set_client_version("0.4.3");
  EXPECT_EQ(client_header(), "macos/0.4.3");
  // The control character at the end may not stand in a header value, so the whole header is
  // dropped instead of being sent with a shortened version.
  brisel_core::cloud::seams::set_client_version("0.4\x01");
  EXPECT_EQ(client_header(), std::nullopt) << "left out, and the request still sent";
}

}  // namespace
}  // namespace app_lib::cloud_account::test
