// The cloud providers' model lists against fake services on 127.0.0.1: the key rule, each
// provider's headers and chat test, the fallbacks, strict reading, and the 300 s cache on the
// shared clock.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "providers/anthropic.h"
#include "database/manager.h"
#include "providers/groq.h"
#include "model_lists/listing.h"
#include "providers/openai.h"
#include "settings/kv.h"
#include "support/command_harness.h"
#include "support/fake_http_server.h"

namespace {

using namespace app_lib;
using brisel_core::test_support::FakeHttpServer;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One provider's list endpoint: answers `body` with `status`, counts requests, keeps their headers.
class FakeListService {
 public:
  // The route handler captures this and runs when a client calls, so it shares status_, body_ and
  // headers with the test body, and mutex_ guards all three. The request counter is atomic
  // instead, so tests can read it without the lock.
  explicit FakeListService(std::string path, milliseconds delay = {})
      : server_([this, path, delay](httplib::Server& s) {
          s.Get(path, [this, delay](const httplib::Request& req, httplib::Response& res) {
            ++requests;
            // The delay comes before the lock is taken, so a slow reply does not hold up answer()
            // or header(). The request is already counted by then, even if its client gives up
            // waiting.
            if (delay.count() > 0) server_.pause(delay);
            std::lock_guard lock(mutex_);
            // Only the latest request's headers are kept. The map compares names by exact case, so
            // a test must ask for a header as the client spelled it.
            headers.clear();
            for (const auto& [name, value] : req.headers) headers[name] = value;
            res.status = status_;
            res.set_content(body_, "application/json");
          });
        }) {}
  // Status and body change under one lock, so a reply never pairs the status of one answer with
  // the body of another.
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // The marker "<absent>" keeps a header that was not sent apart from one sent with an empty
  // value.
  std::string header(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<absent>") : it->second;
  }
  model_lists::ListingConfig config(milliseconds timeout = milliseconds(5000)) const {
    return {.base_url = server_.base_url(), .timeout = timeout};
  }
  std::atomic<int> requests{0};

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> headers;
  int status_ = 200;
  std::string body_ = R"({"data": []})";
  // Declared last on purpose: members are built in this order and destroyed in reverse, so what
  // the handler reads exists before the server does and outlives it.
  FakeHttpServer server_;
};

std::vector<std::string> ids(const auto& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// The cache is filled with "live-model" first. A blank key must still give the fallback, which
// shows that the key is checked before the cache is looked at, not only before a request is sent.
TEST(CloudModelLists, BlankKeysGiveTheFallbackWithoutRequestOrCache) {
  FakeListService service("/openai/v1/models");
  service.answer(200, R"({"data": [{"id": "live-model", "object": "model"}]})");
  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  model_lists::ModelsCache<groq::GroqModel> cache(clock);
  ASSERT_EQ(ids(groq::list_models(service.config(), cache, "key")), std::vector<std::string>{"live-model"});
  // No key, an empty one, ASCII white space and U+3000, the ideographic space, all count as blank,
  // so the trimming has to know Unicode white space too.
  for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>(" \t\r\n"), std::optional<std::string>("\u3000")}) {
    EXPECT_EQ(groq::list_models(service.config(), cache, blank), groq::get_fallback_models());
  }
  // The single request is the one that filled the cache; the four blank keys added none.
  EXPECT_EQ(service.requests, 1);
}

TEST(CloudModelLists, EachProviderSendsItsHeadersWithTheTrimmedKey) {
  FakeListService groq_service("/openai/v1/models"), openai_service("/v1/models"), anthropic_service("/v1/models");
  groq_service.answer(200, R"({"data": [{"id": "g", "object": "model"}]})");
  openai_service.answer(200, R"({"data": [{"id": "gpt-x", "object": "model", "owned_by": "o"}]})");
  anthropic_service.answer(200, R"({"data": [{"id": "claude-x"}]})");
  model_lists::ModelsCache<groq::GroqModel> g;
  model_lists::ModelsCache<openai::OpenAIModel> o;
  model_lists::ModelsCache<anthropic::AnthropicModel> a;
  // White space is cut from either end: "  sk-1 \n" must arrive as "Bearer sk-1". A line break
  // left in the key could not travel in a header value.
  groq::list_models(groq_service.config(), g, "  sk-1 \n");
  openai::list_models(openai_service.config(), o, "\tsk-2");
  anthropic::list_models(anthropic_service.config(), a, "sk-3 ");
  EXPECT_EQ(groq_service.header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(openai_service.header("Authorization"), "Bearer sk-2");
  EXPECT_EQ(anthropic_service.header("x-api-key"), "sk-3");
  EXPECT_EQ(anthropic_service.header("anthropic-version"), "2023-06-01");
  // Anthropic takes the key in x-api-key alone, so a Bearer header must not go along with it.
  EXPECT_EQ(anthropic_service.header("Authorization"), "<absent>");
}

TEST(CloudModelLists, ChatTestsKeepOnlyChatModelsInTheServicesOrderAndCase) {
  FakeListService groq_service("/openai/v1/models"), openai_service("/v1/models"), anthropic_service("/v1/models");
  // Expected to stay: both Llama-X entries and mixtral. Repeated ids are not merged, a null or
  // missing owned_by is allowed here, and the unknown "extra" field is ignored. "nomic-EMBEDder"
  // goes although its marker is in mixed case.
  groq_service.answer(200, R"({"data": [
    {"id": "Llama-X", "object": "model", "owned_by": "Meta"}, {"id": "whisper-large-v3", "object": "model"},
    {"id": "nomic-EMBEDder", "object": "model"}, {"id": "llama-guard-4", "object": "model"},
    {"id": "llama3-groq-tool-use", "object": "model"}, {"id": "mixtral", "object": "model", "owned_by": null},
    {"id": "Llama-X", "object": "model", "owned_by": "again"}], "extra": 1})");
  // Three of the twelve stay. "GPT-4o" passes whatever its case, while "my-chatgpt-4o" shows that
  // the name must begin with the family. "o4-mini" passes but "o1" and "o3mini" do not, as they
  // lack the hyphen after the digit. The realtime, instruct, tts and audio entries begin with
  // "gpt-" and are still dropped.
  openai_service.answer(200, R"({"data": [
    {"id": "GPT-4o", "object": "model", "owned_by": "o"}, {"id": "o1", "object": "model", "owned_by": "o"},
    {"id": "o3mini", "object": "model", "owned_by": "o"}, {"id": "o4-mini", "object": "model", "owned_by": "o"},
    {"id": "my-chatgpt-4o", "object": "model", "owned_by": "o"}, {"id": "chatgpt-4o-latest", "object": "model", "owned_by": "o"},
    {"id": "gp", "object": "model", "owned_by": "o"}, {"id": "text-embedding-3", "object": "model", "owned_by": "o"},
    {"id": "gpt-4o-realtime", "object": "model", "owned_by": "o"}, {"id": "gpt-3.5-turbo-instruct", "object": "model", "owned_by": "o"},
    {"id": "gpt-4o-mini-tts", "object": "model", "owned_by": "o"}, {"id": "gpt-4o-audio-preview", "object": "model", "owned_by": "o"}]})");
  // "claude3" lacks the hyphen and is dropped; "CLAUDE-X" passes and keeps its capitals. A null
  // display_name reads as no name.
  anthropic_service.answer(200, R"({"data": [
    {"id": "claude-3", "display_name": "C3", "created_at": "2024"}, {"id": "claude3"}, {"id": "CLAUDE-X", "display_name": null}]})");
  model_lists::ModelsCache<groq::GroqModel> g;
  model_lists::ModelsCache<openai::OpenAIModel> o;
  model_lists::ModelsCache<anthropic::AnthropicModel> a;
  EXPECT_EQ(groq::list_models(groq_service.config(), g, "k"),
            (std::vector<groq::GroqModel>{{"Llama-X", "Meta"}, {"mixtral", std::nullopt}, {"Llama-X", "again"}}));
  EXPECT_EQ(ids(openai::list_models(openai_service.config(), o, "k")), (std::vector<std::string>{"GPT-4o", "o4-mini", "chatgpt-4o-latest"}));
  EXPECT_EQ(anthropic::list_models(anthropic_service.config(), a, "k"),
            (std::vector<anthropic::AnthropicModel>{{"claude-3", "C3"}, {"CLAUDE-X", std::nullopt}}));
  // An absent owner is written as an explicit null, not left out, so whoever reads the JSON finds
  // the field every time.
  EXPECT_EQ(json(groq::GroqModel{"m", std::nullopt}), json::parse(R"({"id":"m","owned_by":null})"));
  EXPECT_EQ(json(anthropic::get_fallback_models()[0]), json::parse(R"({"id":"claude-sonnet-4-5-20250929","display_name":"Claude 4.5 Sonnet"})"));
  EXPECT_EQ(openai::get_fallback_models().size(), 23u);
}

// One cache serves the whole test, so anything a failing case stored would show up in the cases
// after it.
TEST(CloudModelLists, EveryFailureGivesTheFallbackAndLeavesTheSlotAsItWas) {
  FakeListService service("/v1/models");
  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  model_lists::ModelsCache<openai::OpenAIModel> cache(clock);
  const auto fallback = openai::get_fallback_models();
  struct Case {
    const char* what;
    int status;
    const char* body;
  };
  // Each body is wrong in one way. A missing owned_by fails the whole list here, though Groq's
  // reader accepts it. The duplicate key matters because nlohmann's default parse would quietly
  // keep the last value.
  const Case cases[] = {
      {"refused key", 401, R"({"error": "bad key"})"},
      {"no chat model", 200, R"({"data": [{"id": "whisper-1", "object": "model", "owned_by": "o"}]})"},
      {"empty data", 200, R"({"data": []})"},
      {"missing owned_by", 200, R"({"data": [{"id": "gpt-4o", "object": "model"}]})"},
      {"owned_by a number", 200, R"({"data": [{"id": "gpt-4o", "object": "model", "owned_by": 3}]})"},
      {"duplicate key", 200, R"({"data": [{"id": "gpt-4o", "id": "gpt-5", "object": "model", "owned_by": "o"}]})"},
      {"text after the value", 200, R"({"data": [{"id": "gpt-4o", "object": "model", "owned_by": "o"}]} trailing)"},
      {"no data", 200, R"({"models": []})"},
  };
  for (const auto& c : cases) {
    service.answer(c.status, c.body);
    EXPECT_EQ(openai::list_models(service.config(), cache, "k"), fallback) << c.what;
  }
  // Eight cases must make eight requests. Had a fallback been stored, the next call would have
  // been answered from the cache and the count would fall short.
  EXPECT_EQ(service.requests, static_cast<int>(std::size(cases))) << "nothing failed was stored";

  service.answer(200, R"({"data": [{"id": "gpt-live", "object": "model", "owned_by": "o"}]})");
  ASSERT_EQ(ids(openai::list_models(service.config(), cache, "k")), std::vector<std::string>{"gpt-live"});
  // At 300 s the stored "gpt-live" is too old, so the call goes to the service, meets the 500 and
  // gives the fallback instead of the old entry.
  clock->advance(seconds(300));
  service.answer(500, "{}");
  EXPECT_EQ(openai::list_models(service.config(), cache, "k"), fallback) << "a stale entry is not served";

  // The clock still stands at 300 s, so the cache cannot answer and the call really has to wait
  // for this service.
  FakeListService slow("/v1/models", milliseconds(3000));
  slow.answer(200, R"({"data": [{"id": "gpt-slow", "object": "model", "owned_by": "o"}]})");
  // Real time is measured here, because the request timeout does not follow the manual clock.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(openai::list_models(slow.config(milliseconds(300)), cache, "k"), fallback);
  // The timeout is 300 ms and the reply takes 3000 ms. A limit of 2500 ms leaves room for a busy
  // machine yet still proves that the call did not wait for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
}

TEST(CloudModelLists, AFreshListIsServedToAnyKeyUntilItIs300SecondsOld) {
  FakeListService service("/v1/models");
  service.answer(200, R"({"data": [{"id": "claude-a", "display_name": "A"}]})");
  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  model_lists::ModelsCache<anthropic::AnthropicModel> cache(clock);
  ASSERT_EQ(ids(anthropic::list_models(service.config(), cache, "first")), std::vector<std::string>{"claude-a"});
  // The service changes its answer while the entry is fresh, so a needless request would give
  // itself away as "claude-b".
  service.answer(200, R"({"data": [{"id": "claude-b"}]})");
  // 299,999 ms is still fresh, even for another key, since the key is no part of the entry. One
  // more millisecond makes exactly 300,000, and the list is fetched again: the limit itself counts
  // as stale.
  clock->advance(milliseconds(299'999));
  EXPECT_EQ(ids(anthropic::list_models(service.config(), cache, "another key")), std::vector<std::string>{"claude-a"});
  EXPECT_EQ(service.requests, 1);
  clock->advance(milliseconds(1));
  EXPECT_EQ(ids(anthropic::list_models(service.config(), cache, "k")), std::vector<std::string>{"claude-b"});
  EXPECT_EQ(service.requests, 2);
}

TEST(CloudModelLists, TheCommandsReadTheKeyArgumentAndTheAddressSetting) {
  FakeListService service("/openai/v1/models");
  service.answer(200, R"({"data": [{"id": "from-the-service", "object": "model"}]})");
  test_support::CommandHarness h;
  auto manager = h.open_database();
  ASSERT_TRUE(manager);
  // The stored address leads the Groq command to the fake service. The Anthropic and OpenAI calls
  // below need no such setting, because without a key they send no request.
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*manager->pool(), groq::kBaseUrlSetting, service.config().base_url));
  auto fallback = h.call("get_groq_models", {{"apiKey", nullptr}});
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(*fallback, json::parse(R"([{"id":"llama-3.3-70b-versatile","owned_by":null}])"));
  // The fallback given just before must not have been cached, or this call would return it instead
  // of the live model.
  auto live = h.call("get_groq_models", {{"apiKey", "k"}});
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(*live, json::parse(R"([{"id":"from-the-service","owned_by":null}])"));
  EXPECT_FALSE(h.call("get_groq_models", {{"apiKey", 3}})) << "a key of another type is refused before the body runs";
  // Leaving the argument out altogether works like a null or empty key and gives the fallback
  // list.
  auto anthropic = h.call("get_anthropic_models");
  ASSERT_TRUE(anthropic) << anthropic.error();
  EXPECT_EQ(anthropic->size(), 4u);
  auto openai = h.call("get_openai_models", {{"apiKey", ""}});
  ASSERT_TRUE(openai) << openai.error();
  EXPECT_EQ(openai->size(), 23u);
  manager->cleanup();
}

}  // namespace
