// Opening outside addresses through a recording launcher, and the legacy backend probes against
// a server on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>

#include "api/links.h"
#include "support/command_harness.h"
#include "support/fake_http_server.h"

namespace app_lib::api::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Folds both outcomes into one json value: a success gives the returned value, a failure the array
// ["err", message]. The tests can then compare either outcome whole, or read the message at index
// 1.
json answer(const ipc::Reply& reply) { return reply ? *reply : json{"err", reply.error()}; }

TEST(OpenExternalUrl, HandsOnlyWebAndMailAddressesToTheOpener) {
  test_support::CommandHarness h;
  const fs::path log = h.root() / "opened.txt";
  const fs::path opener = h.root() / "opener.sh";
  // Each launch appends one line, the argument count, a bar and the first argument, so a count of
  // 1 shows that an address with & or ? in it arrived whole. The line is written before the exit
  // with 3, so a launch that fails is logged too.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << log.string() << "'\n"
                        << "case \"$1\" in *nobody*) exit 3;; esac\n";
  fs::permissions(opener, fs::perms::owner_all);
  // The opener program is a setting that outlives this call, so the test has to put the default
  // back with nullopt before it ends.
  links::set_url_opener_program(opener.string());
  struct Case {
    std::string url;
    bool opened;
  };
  // The explicit length 19 in the NUL case is the 18 characters of the address plus the NUL
  // itself; built from the bare literal, the string would end before the NUL and the case would
  // test a plain address.
  const Case cases[] = {
      {"https://example.org/privacy?a=1&b=2", true},
      {"mailto:nobody@example.org", true},
      {"HTTP://example.org", true},
      {"mailto:team@example.org?subject=Notes", true},
      {"file:///usr/share/applications/evil.desktop", false},
      {"/usr/share/applications/evil.desktop", false},
      {"evil.desktop", false},
      {"app-settings:", false},
      {"javascript:alert(1)", false},
      {"https:relative", false},
      {"--help", false},
      {std::string("https://a.example/\nx"), false},
      {std::string("https://a.example/\0x", 19), false},
      {"", false},
  };
  // Gathers the log lines in the order of the cases. Comparing the whole log at the end shows that
  // the refused addresses never reached the opener, which their error answers alone would not.
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto reply = answer(h.call("open_external_url", {{"url", c.url}}));
    if (c.opened) {
      // An opener that ends with a failure opened nothing (xdg-open's 3: no handler for mailto:).
      EXPECT_EQ(reply, c.url.find("nobody") == std::string::npos ? json(nullptr)
                                                                   : json({"err", "Failed to open URL: opener.sh ended with exit status: 3"}));
      // Added for the failing "nobody" address as well, since the script logs before it exits.
      expected += "1|" + c.url + "\n";
    } else {
      EXPECT_EQ(reply, json({"err", "Failed to open URL: unsupported address"}));
    }
  }
  std::ifstream in(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);

  // Here the launch itself fails, as no such file exists. Only the start of the message is
  // compared.
  links::set_url_opener_program((h.root() / "missing-opener").string());
  auto missing = answer(h.call("open_external_url", {{"url", "https://example.org"}}));
  EXPECT_TRUE(std::string(missing[1]).starts_with("Failed to open URL: ")) << missing.dump();
  links::set_url_opener_program(std::nullopt);
}

TEST(BackendProbes, CountEveryResponseAsReachableAndSendTheTokenOnlyWhenGiven) {
  test_support::CommandHarness h;
  std::mutex mutex;
  std::vector<std::string> auth;
  // Declared outside the inner block because it is still needed after the server, which lives only
  // in that block, has stopped.
  std::string base;
  {
  brisel_core::test_support::FakeHttpServer server([&](httplib::Server& s) {
    s.Get("/docs", [&](const httplib::Request& req, httplib::Response& res) {
      // The handler does not run on the test's own thread, so the list is guarded.
      std::lock_guard lock(mutex);
      auth.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization") : "(none)");
      // A 404 is chosen on purpose: the probes must report any response as reachable, whatever its
      // status.
      res.status = 404;
    });
  });
  base = server.base_url();
  links::set_server_address(base);
  EXPECT_EQ(answer(h.call("test_backend_connection")), json("Backend is reachable. Status: 404 Not Found"));
  EXPECT_EQ(answer(h.call("test_backend_connection", {{"authToken", "tok"}})), json("Backend is reachable. Status: 404 Not Found"));
  EXPECT_EQ(answer(h.call("debug_backend_connection")),
            json("Backend connection successful! Status: 404 Not Found, URL: " + base));
  // One entry for each of the three probes, in call order: no header without a token, "Bearer tok"
  // with one, and none again for the debug probe.
  EXPECT_EQ(auth, (std::vector<std::string>{"(none)", "Bearer tok", "(none)"}));
  }
  // Nothing listens on the port any more.
  auto down = answer(h.call("test_backend_connection"));
  EXPECT_TRUE(std::string(down[1]).starts_with("Failed to connect to backend: ")) << down.dump();
  auto debug_down = answer(h.call("debug_backend_connection"));
  EXPECT_TRUE(std::string(debug_down[1]).starts_with("Backend connection failed: ")) << debug_down.dump();
  // Replaces the address of the stopped server, so that later tests in this process are not left
  // pointing at it.
  links::set_server_address("http://127.0.0.1:5167");
}

}  // namespace
}  // namespace app_lib::api::test
