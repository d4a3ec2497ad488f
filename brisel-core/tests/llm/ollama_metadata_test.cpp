/*
 * Runs the Ollama metadata fetch and its cache against a local HTTP server that gives scripted
 * answers to POST /api/show. A test sets the answer, calls the fetch directly or through a cache,
 * and compares the metadata or the error text. For the cache, the server's request count shows
 * whether an entry came from memory. The caches run on a manual clock, so expiry is tested without
 * waiting. The modelfile parser and the name-based fallback are also called on their own, with no
 * server.
 */
#include "llm/ollama_metadata.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "support/fake_http_server.h"

namespace brisel_core::llm::ollama_metadata {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;

// An Ollama server whose show answer the test sets; it counts the requests and keeps the last body.
class FakeOllama {
 public:
  // The handler runs on the server's side while the test's thread sets answers, so status, answer
  // and last_body are written under the mutex. The counter is raised before the lock is taken and
  // is therefore atomic.
  FakeOllama()
      : server_([this](httplib::Server& s) {
          s.Post("/api/show", [this](const httplib::Request& req, httplib::Response& res) {
            ++requests;
            std::lock_guard lock(mutex_);
            last_body = req.body;
            res.status = status;
            res.set_content(answer, "application/json");
          });
        }) {}
  std::string base_url() const { return server_.base_url(); }
  void answer_with(int code, std::string body) {
    std::lock_guard lock(mutex_);
    status = code;
    answer = std::move(body);
  }
  std::atomic<int> requests{0};
  std::string last_body;

 private:
  std::mutex mutex_;
  int status = 200;
  std::string answer = R"({"modelfile":""})";
  // Declared last so that it is built after the mutex and the answer its handler uses, and
  // destroyed before them.
  FakeHttpServer server_;
};

TEST(OllamaMetadata, ContextSizeComesFromTheFirstSourceThatIsNotNeutral) {
  struct Case {
    const char* what;
    const char* model;
    std::string body;
    std::uint64_t expected;
  };
  // Row one has both sources, and 131072 from model_info beats num_ctx 2048. In row three the 4000
  // is skipped, so num_ctx is read from the modelfile even across a line break, giving 8192. Row
  // four offers a fraction, text, null and a negative number; none counts, family q has no table
  // row, and 4000 is left. CodeLlama:13b must give 16384, not the 4096 of llama3.2:3b, although
  // its name contains llama too.
  const Case cases[] = {
      {"family key wins over modelfile", "m",
       R"({"modelfile":"PARAMETER num_ctx 2048","model_info":{"llama.context_length":131072},"details":{"family":"llama"}})", 131072},
      {"generic key", "m", R"({"modelfile":"","model_info":{"context_length":32768}})", 32768},
      {"4000 in model_info counts as not found", "m",
       R"({"modelfile":"FROM x\nPARAMETER   num_ctx\n 8192\n","model_info":{"context_length":4000}})", 8192},
      {"fraction, text and null are passed over", "m",
       R"({"modelfile":"","model_info":{"q.context_length":8192.0,"q.context_size":"9000","context_length":null,"context_size":-1},"details":{"family":"q"}})",
       4000},
      {"family table on the family", "anything", R"({"modelfile":"","details":{"family":"qwen2"}})", 8192},
      {"family table on the name when the family is empty", "CodeLlama:13b", R"({"modelfile":""})", 16384},
      {"llama", "llama3.2:3b", R"({"modelfile":""})", 4096},
      {"no row", "mxbai-embed-large", R"({"modelfile":""})", 4000},
  };
  FakeOllama server;
  for (const auto& c : cases) {
    server.answer_with(200, c.body);
    auto metadata = fetch_model_info(c.model, server.base_url());
    ASSERT_TRUE(metadata) << c.what << ": " << metadata.error();
    EXPECT_EQ(metadata->context_size, c.expected) << c.what;
    EXPECT_EQ(metadata->model_name, c.model);
  }
  // One server handles all the rows, so the body kept is that of the last one. Comparing parsed
  // JSON leaves key order and spacing free.
  EXPECT_EQ(json::parse(server.last_body), (json{{"name", "mxbai-embed-large"}, {"verbose", true}}));
}

TEST(OllamaMetadata, MalformedAnswersFailButMissingOptionalPartsDoNot) {
  FakeOllama server;
  // The first body lacks the required modelfile. The next four show that an optional part may be
  // absent but not null. The last two have a repeated key and text after the object; a plain
  // json::parse would accept the repeated key.
  for (const char* bad : {R"({"model_info":{}})", R"({"modelfile":"","model_info":null})", R"({"modelfile":"","details":null})",
                          R"({"modelfile":"","details":{"family":null}})", R"({"modelfile":"","details":{"parameter_size":null}})",
                          R"({"modelfile":"","modelfile":""})", R"({"modelfile":""} x)"}) {
    server.answer_with(200, bad);
    auto metadata = fetch_model_info("m", server.base_url());
    ASSERT_FALSE(metadata) << bad;
    EXPECT_TRUE(metadata.error().starts_with("Failed to parse API response: ")) << metadata.error();
  }
  server.answer_with(200, R"({"modelfile":"","details":{"family":"gemma3","parameter_size":"4.3B"}})");
  auto metadata = fetch_model_info("g", server.base_url());
  ASSERT_TRUE(metadata) << metadata.error();
  // With an empty modelfile and no model_info, 8192 can come only from the family.
  EXPECT_EQ(*metadata, (ModelMetadata{"g", 8192, "gemma3", "4.3B"}));
}

TEST(OllamaMetadata, AnUnknownModelGetsTheFallbackAndItIsCached) {
  FakeOllama server;
  // A 404 counts as success here: the metadata is built from the model name, with the part before
  // the colon as family, and is cached like a fetched answer.
  server.answer_with(404, R"({"error":"model not found"})");
  auto clock = std::make_shared<sync::ManualClock>();
  ModelMetadataCache cache(std::chrono::seconds(300), clock);
  auto first = cache.get_or_fetch("mistral:7b", server.base_url());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (ModelMetadata{"mistral:7b", 8192, "mistral", "unknown"}));
  // These two steps pin the boundary: at 299 s the entry is still served, at exactly 300 s it has
  // expired.
  clock->advance(std::chrono::seconds(299));
  EXPECT_EQ(cache.get_or_fetch("mistral:7b", server.base_url()), first);
  EXPECT_EQ(server.requests, 1) << "a fresh entry is served from memory";
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(cache.get_or_fetch("mistral:7b", server.base_url()));
  EXPECT_EQ(server.requests, 2) << "an entry 300 s old is asked again";
}

TEST(OllamaMetadata, AnAbsentEndpointAndTheDefaultNamedAreTwoEntries) {
  FakeOllama server;
  ModelMetadataCache cache(std::chrono::seconds(300), std::make_shared<sync::ManualClock>());
  FetchOptions options;
  options.default_endpoint = server.base_url();
  ASSERT_TRUE(cache.get_or_fetch("m", std::nullopt, options));
  ASSERT_TRUE(cache.get_or_fetch("m", server.base_url(), options));
  ASSERT_TRUE(cache.get_or_fetch("m", std::nullopt, options));
  // Both spellings reach the same server, yet each is fetched once; the third call finds the entry
  // of the first, so the count is 2 and not 3.
  EXPECT_EQ(server.requests, 2);
}

TEST(OllamaMetadata, FailuresAreNotCached) {
  std::string refused;
  {
    // The server lives only within this block, so afterwards nothing listens at the address kept
    // in refused.
    FakeOllama gone;
    refused = gone.base_url();
  }
  ModelMetadataCache cache(std::chrono::seconds(300), std::make_shared<sync::ManualClock>());
  auto first = cache.get_or_fetch("m", refused);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Cannot connect to " + refused + ". Ollama server may not be running.");

  // The handler captures slow inside its own initialiser; that works because it runs only when a
  // request arrives, after construction. Its 20 s pause far outlasts the 300 ms timeout below.
  test_support::FakeHttpServer slow([&](httplib::Server& s) {
    s.Post("/api/show", [&](const httplib::Request&, httplib::Response& res) {
      slow.pause(std::chrono::seconds(20));
      res.set_content(R"({"modelfile":""})", "application/json");
    });
  });
  FetchOptions quick;
  quick.timeout = std::chrono::milliseconds(300);
  auto timed_out = cache.get_or_fetch("slow-model", slow.base_url(), quick);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "Request timed out while fetching metadata for slow-model");

  FakeOllama server;
  server.answer_with(200, R"({"modelfile":"PARAMETER num_ctx 1234"})");
  ASSERT_TRUE(cache.get_or_fetch("m", server.base_url()));
  // The first cache already holds 1234 and its clock never moves, so it does not see this bad
  // answer, while the new cache has to ask and fails.
  server.answer_with(200, "not json");
  ModelMetadataCache other(std::chrono::seconds(300), std::make_shared<sync::ManualClock>());
  EXPECT_FALSE(other.get_or_fetch("m", server.base_url()));
  EXPECT_EQ(cache.get_or_fetch("m", server.base_url())->context_size, 1234u) << "each cache keeps its own entries";
}

TEST(OllamaMetadata, ModelfileNumbersThatDoNotFitAreNeutral) {
  // The number exceeds 64 bits and gives the neutral 4000 instead of wrapping or failing.
  EXPECT_EQ(parse_num_ctx_from_modelfile("PARAMETER num_ctx 99999999999999999999999"), 4000u);
  EXPECT_EQ(parse_num_ctx_from_modelfile("parameter num_ctx 8192"), 4000u) << "case-sensitive";
  // The first match wins, and PARAMETER need not start the line.
  EXPECT_EQ(parse_num_ctx_from_modelfile("x PARAMETER num_ctx 8192 PARAMETER num_ctx 2"), 8192u);
  EXPECT_EQ(get_fallback_metadata("phi3").family, "phi3");
}

}  // namespace
}  // namespace brisel_core::llm::ollama_metadata
