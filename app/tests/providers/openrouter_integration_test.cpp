// The OpenRouter model list against a fake service on 127.0.0.1: the entries as the settings page
// receives them, every error text, and the deadline that keeps a dead or trickling service from
// holding the window.

#include "providers/openrouter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "database/manager.h"
#include "settings/kv.h"
#include "database/state.h"
#include "support/command_harness.h"
#include "support/fake_http_server.h"

namespace {
namespace openrouter_integration_test {

using namespace app_lib;
using brisel_core::test_support::FakeHttpServer;
using nlohmann::json;
using openrouter::OpenRouterConfig;

// Four entries cover the ways a field can be given. "a/full" has two context lengths, and the top
// provider's 2000 is expected over the entry's own 1000. "c/own-context" has an empty
// top_provider, so its own 4096 counts. "b/bare" leaves fields out while "d/nulls" sets them to
// null, and both must read the same.
const char* kModelList = R"({"data": [
  {"id": "a/full", "name": "Full", "context_length": 1000, "pricing": {"prompt": "0.000001", "completion": "0.000002"},
   "top_provider": {"context_length": 2000}, "other": [1]},
  {"id": "b/bare"},
  {"id": "c/own-context", "context_length": 4096, "top_provider": {}, "pricing": {"completion": "0"}},
  {"id": "d/nulls", "name": null, "context_length": null, "pricing": null}
]})";

// The handler runs after this function has returned, so it captures the status, body and delay by
// value. The sleep comes inside the handler, before the response is filled in, so with a delay the
// client sees no byte of the answer until the delay is over.
FakeHttpServer serving(int status, std::string body, std::chrono::milliseconds delay = {}) {
  return FakeHttpServer([=](httplib::Server& s) {
    s.Get("/api/v1/models", [=](const httplib::Request& req, httplib::Response& res) {
      EXPECT_FALSE(req.has_header("Authorization")) << "the list is public: no key is sent";
      std::this_thread::sleep_for(delay);
      res.status = status;
      res.set_content(body, "application/json");
    });
  });
}

// Folds the result into a two-element array, ["ok", list] or ["err", text], so a single comparison
// checks both which way the call ended and what it returned. The tests about the deadline pass a
// short timeout of their own instead of the 5 seconds.
json fetched(const std::string& base_url, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto models = openrouter::get_openrouter_models(OpenRouterConfig{.base_url = base_url, .timeout = timeout});
  return models ? json{"ok", *models} : json{"err", models.error()};
}

TEST(OpenRouterModels, EntriesInTheServicesOrder) {
  auto server = serving(200, kModelList);
  // A missing or null name becomes "Unknown", while a missing context length or price stays in the
  // entry as a null key. Prices remain the strings the service sent, so "0.000001" goes through no
  // floating-point rounding, and "0" is a price, distinct from null.
  const json expected = json::array({
      {{"id", "a/full"}, {"name", "Full"}, {"context_length", 2000}, {"prompt_price", "0.000001"}, {"completion_price", "0.000002"}},
      {{"id", "b/bare"}, {"name", "Unknown"}, {"context_length", nullptr}, {"prompt_price", nullptr}, {"completion_price", nullptr}},
      {{"id", "c/own-context"}, {"name", "Unknown"}, {"context_length", 4096}, {"prompt_price", nullptr}, {"completion_price", "0"}},
      {{"id", "d/nulls"}, {"name", "Unknown"}, {"context_length", nullptr}, {"prompt_price", nullptr}, {"completion_price", nullptr}},
  });
  // JSON arrays compare position by position, so this also checks that the entries keep the order
  // in which the service listed them.
  EXPECT_EQ(fetched(server.base_url()), json({"ok", expected}));
  // A trailing slash on the address does not double the one before the path.
  EXPECT_EQ(fetched(server.base_url() + "/"), json({"ok", expected}));
}

TEST(OpenRouterModels, ErrorTexts) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The status is judged before the body: the 404 case sends "{}", which with status 200 gives the
  // missing `data` error, yet here the status text is expected. One bad entry fails the whole
  // list, and the text names the field at fault. A context length of -1 is a number but does not
  // fit an unsigned 32-bit value.
  const std::vector<Case> cases = {
      {500, "oops", "HTTP request failed with status: 500 Internal Server Error"},
      {404, "{}", "HTTP request failed with status: 404 Not Found"},
      {200, "not json", "Failed to parse JSON response: the body is not JSON"},
      {200, "{}", "Failed to parse JSON response: missing field `data`"},
      {200, R"({"data": {}})", "Failed to parse JSON response: invalid type for `data`: expected a sequence"},
      {200, R"({"data": [{"name": "no id"}]})", "Failed to parse JSON response: missing field `id`"},
      {200, R"({"data": [{"id": "x", "context_length": -1}]})", "Failed to parse JSON response: invalid value for `context_length`: expected u32"},
      {200, R"({"data": [{"id": "x", "pricing": {"prompt": 1}}]})", "Failed to parse JSON response: invalid type for `prompt`: expected a string"},
  };
  for (const auto& c : cases) {
    // A new server for each case, because the status and body are fixed when the server is made.
    auto server = serving(c.status, c.body);
    EXPECT_EQ(fetched(server.base_url()), json({"err", c.error})) << c.body;
  }
  // A list without entries is a success with an empty array, not an error and not null.
  auto empty = serving(200, R"({"data": []})");
  EXPECT_EQ(fetched(empty.base_url()), json({"ok", json::array()}));

  // Nothing listening.
  int port = 0;
  { FakeHttpServer closed([](httplib::Server&) {}); port = closed.port(); }
  // The block above let a server take a port and then destroyed it, so this number is one that was
  // just free to use and has no listener behind it now.
  const json refused = fetched("http://127.0.0.1:" + std::to_string(port));
  // Only the start of the text is compared; what follows describes the connection failure and is
  // left open.
  EXPECT_TRUE(refused[1].get<std::string>().starts_with("Failed to make HTTP request: ")) << refused;
}

TEST(OpenRouterModels, ADeadOrTricklingServiceEndsAtTheDeadline) {
  // The answer comes after 1000 ms and the deadline is 300 ms. The limit of 900 ms below lies
  // between them, so a client that waited for the answer would fail the test even if it returned
  // the right text.
  auto silent = serving(200, kModelList, std::chrono::seconds(1));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetched(silent.base_url(), std::chrono::milliseconds(300)), json({"err", "Failed to make HTTP request: no answer within 300 ms"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  // A byte every 100 ms never trips a wait for the next byte; the whole exchange still ends.
  FakeHttpServer trickle([](httplib::Server& s) {
    s.Get("/api/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        // Forty blanks at 100 ms each make the body last about 4 seconds, far past the 500 ms
        // deadline and the 2 second limit checked below. The is_writable test lets the loop stop
        // early once the client has gone.
        for (int i = 0; i < 40 && sink.is_writable(); ++i) {
          sink.write(" ", 1);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Marks the end of the chunked body; without it the library would call the provider again
        // for more data.
        sink.done();
        return true;
      });
    });
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetched(trickle.base_url(), std::chrono::milliseconds(500)), json({"err", "Failed to make HTTP request: no answer within 500 ms"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(OpenRouterModels, TheCommandUsesTheAddressSetting) {
  auto server = serving(200, R"({"data": [{"id": "x/y", "name": "Y"}]})");
  test_support::CommandHarness h;
  auto manager = h.open_database();
  ASSERT_TRUE(manager);
  auto pool = manager->pool();

  // The command gets no address as an argument. It takes it from this setting in the database,
  // which is how the test points it at the fake server.
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*pool, openrouter::kBaseUrlSetting, server.base_url()));
  auto reply = h.call("get_openrouter_models");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)[0]["name"], "Y");

  // The setting is changed between two calls on the same harness, so the command must read it
  // again each time. An address with another scheme is answered with an error about the setting,
  // not with one about a failed request.
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*pool, openrouter::kBaseUrlSetting, "file:///etc/passwd"));
  EXPECT_EQ(h.call("get_openrouter_models").error(), json("The OpenRouter address setting is not an http or https address"));
  manager->cleanup();
}

}  // namespace openrouter_integration_test
}  // namespace
