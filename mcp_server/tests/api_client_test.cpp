// The local API client below the tools: how paths and queries are written, the status rule,
// decoding, and the failures a tool reports in place of an answer.

#include "api_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "fake_api.h"

namespace {
namespace api_client_test {

using namespace brisel_mcp;
using namespace std::chrono_literals;

TEST(McpApiClient, QueriesAndPathSegmentsAreWrittenExactly) {
  EXPECT_EQ(page_query(std::nullopt, std::nullopt), "");
  EXPECT_EQ(page_query(5, std::nullopt), "?limit=5");
  EXPECT_EQ(page_query(std::nullopt, 10), "?offset=10");
  EXPECT_EQ(page_query(20, 40), "?limit=20&offset=40");
  // Negative numbers go out unchanged, down to the lowest 64-bit value: page_query does no range
  // check.
  EXPECT_EQ(page_query(-1, INT64_MIN), "?limit=-1&offset=-9223372036854775808");

  EXPECT_EQ(encode_path_segment("m-1_a~Z9"), "m-1_a~Z9");
  EXPECT_EQ(encode_path_segment("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
  // Dots are legal in a URL path, yet `..` must be escaped: left bare, the segment could be
  // resolved as a step up the path and name another resource.
  EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
  // Text that already looks escaped is escaped again: the percent sign becomes %25, so one
  // decoding gives back the literal characters %2F and not a slash.
  EXPECT_EQ(encode_path_segment("%2F"), "%252F");
  // Escaping works on UTF-8 bytes, not on characters: ü is the two bytes C3 BC.
  EXPECT_EQ(encode_path_segment("ü"), "%C3%BC");
}

TEST(McpApiClient, TheStatusRuleNamesEachRefusal) {
  struct Case {
    long status;
    std::string body;
    std::optional<std::string> error;
  };
  // The rows mark the borders of the rule. 200, 204 and 299 give no error whatever the body; 429,
  // 404 and 401 have fixed sentences that drop the body; 500 and 302 are quoted with it, so the
  // empty body of the 302 leaves the text ending in a colon and a space.
  for (const Case& c : std::vector<Case>{
           {200, "{}", std::nullopt},
           {204, "", std::nullopt},
           {299, "x", std::nullopt},
           {429, "{}", "Rate limited by the local API -- wait a moment and retry."},
           {404, "{}", "Meeting not found."},
           {401, "{}",
            "Unauthorized -- check that BRISEL_API_KEY is correct and not stale (regenerating the key in Settings invalidates the old one)."},
           {500, R"({"error":"Internal server error"})", R"(Brisel local API returned 500: {"error":"Internal server error"})"},
           {302, "", "Brisel local API returned 302: "},
       }) {
    EXPECT_EQ(status_error({c.status, c.body}), c.error) << c.status;
  }
}

TEST(McpApiClient, RequestsCarryTheKeyAndBodiesAreDecodedByTheirCharset) {
  mcp_test::FakeApi api({
      {"/api/v1/health", {200, R"({"status":"ok"})"}},
      {"/api/v1//health", {200, "two slashes"}},
      {"/api/v1/latin", {200, "caf\xe9", "text/plain; charset=ISO-8859-1"}},
      {"/api/v1/broken", {200, "ok \xff\xfe end", "application/json"}},
  });
  const Brisel client(api.base_url(), "brsl_lsk_secret");
  EXPECT_EQ(client.get("/health"), R"({"status":"ok"})");
  // This must come before the other requests: the fake adds one key per request, and the
  // comparison expects exactly one.
  EXPECT_EQ(api.keys(), std::vector<std::string>{"Bearer brsl_lsk_secret"});
  // base_url() ends in /api/v1, so the added slash makes the target /api/v1//health, which the
  // fake's table holds as an entry of its own.
  EXPECT_EQ(Brisel(api.base_url() + "/", "k").get("/health"), "two slashes") << "a trailing slash is kept";
  // Byte E9 is é in ISO-8859-1; the client hands it on as UTF-8, the two bytes C3 A9.
  EXPECT_EQ(client.get("/latin"), "caf\xc3\xa9");
  // FF and FE cannot occur in UTF-8, so each becomes one replacement character, the bytes EF BF
  // BD, and the text around them survives.
  EXPECT_EQ(client.get("/broken"), "ok \xef\xbf\xbd\xef\xbf\xbd end");
  EXPECT_EQ(client.get("/nothing").error(), "Meeting not found.");
}

// A port that accepts connections (the kernel does) but never answers.
class SilentListener {
 public:
  // The port stays 0 in the zeroed address, so the kernel picks a free one; getsockname then reads
  // back which.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(McpApiClient, EveryFailureBecomesOneSentenceAndNothingHangs) {
  int closed_port;
  {
    // The inner scope closes the listener before the request is made, so connecting to its port is
    // refused.
    SilentListener gone;
    closed_port = gone.port();
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/api/v1";
  EXPECT_EQ(Brisel(closed, "k").get("/health").error(),
            "Could not reach the Brisel local API at " + closed +
                ". Make sure the app is running and Local API is enabled in Settings -> Developer API.");

  for (const std::string base : {"not a url", "", "file:///etc", "ftp://127.0.0.1/api/v1"}) {
    auto failed = Brisel(base, "k").get("/health");
    ASSERT_FALSE(failed) << base;
    // rfind from position 0 tests for a prefix. What follows the prefix is left open, as it
    // differs with the cause.
    EXPECT_EQ(failed.error().rfind("Request to the Brisel local API failed: ", 0), 0u) << base << ": " << failed.error();
  }

  mcp_test::FakeApi api({{"/api/v1/health", {200, "ok"}}});
  // CR LF would end the Authorization header and begin a second one, so such a key must be refused
  // before anything is sent.
  auto injected = Brisel(api.base_url(), "key\r\nX-Injected: 1").get("/health");
  EXPECT_EQ(injected.error(), "Request to the Brisel local API failed: the API key holds characters a header cannot carry");
  EXPECT_TRUE(api.targets().empty()) << "nothing was sent";

  SilentListener silent;
  ClientOptions quick;
  quick.total_timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto hung = Brisel("http://127.0.0.1:" + std::to_string(silent.port()) + "/api/v1", "k", quick).get("/health");
  // Five seconds leave a slow machine ample room beyond the 300 ms limit, while still showing that
  // the limit took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().rfind("Request to the Brisel local API failed: ", 0), 0u) << hung.error();
}

TEST(McpApiClient, ParseNamesWhatWasRead) {
  EXPECT_EQ(parse(R"({"a":1})", "meeting metadata")->at("a"), 1);
  const auto failed = parse("not json", "meeting summary");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed to parse meeting summary: ", 0), 0u) << failed.error();
}

}  // namespace api_client_test
}  // namespace
