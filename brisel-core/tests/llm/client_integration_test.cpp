// The chat call against fake services on 127.0.0.1: what each provider receives (path, headers,
// body, with a reviewed copy of the exact request per provider under golden/), how answers are
// read, every failure text, the single Ollama retry, cancellation, the time limit, and keys kept
// out of logs and error texts.

#include "llm/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "database/row_fixture.h"
#include "support/golden.h"
#include "llm/config.h"
#include "llm/fake_provider.h"
#include "log/log.h"
#include "log/scope.h"

namespace {

using namespace brisel_core;
using namespace brisel_core::llm::client;
using llm::test::FakeProvider;
using llm::test::Received;
using llm::test::Reply;
using Shape = Reply::Shape;
using namespace std::chrono_literals;

constexpr const char* kOpenAIAnswer = R"({"choices":[{"message":{"role":"assistant","content":" Summary. "}}]})";
constexpr const char* kCancelled = "Summary generation was cancelled";

ChatSettings settings_for(const std::string& base, std::chrono::milliseconds limit = 300s) {
  return ChatSettings{.hosts = {.openai = base, .anthropic = base, .groq = base, .openrouter = base, .ollama = base},
                      .request_time_limit = limit};
}

ChatCall call_for(LLMProvider provider, std::string key = "sk-test") {
  return ChatCall{.provider = provider, .model = "m", .api_key = std::move(key), .system_prompt = "Be brief.", .user_prompt = "Notes"};
}

// Runs `fn` on a thread once `provider` has seen `n` requests, so a test can act mid-request.
std::jthread when_requests(const FakeProvider& provider, std::size_t n, std::function<void()> fn) {
  return std::jthread([&provider, n, fn = std::move(fn)] {
    provider.wait_for_requests(n);
    fn();
  });
}

// The request as the service read it, the key masked so that a failing comparison never prints it.
std::string listing(const Received& r, const std::string& key) {
  auto mask = [&key](std::string s) {
    if (!key.empty()) {
      for (auto at = s.find(key); at != std::string::npos; at = s.find(key)) s.replace(at, key.size(), "<api key>");
    }
    return s;
  };
  std::string out = r.method + " " + r.path + "\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + mask(value) + "\n";
  return out + "\n" + r.body + "\n";
}

// Compares with the reviewed file; BRISEL_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(const std::string& name, const std::string& actual) {
  brisel_core::test_support::expect_golden(brisel_core::test_support::source_file("brisel-core/tests/llm/golden") / (name + ".http"), actual,
                                           "the request on the wire changed");
}

TEST(ChatCall, EachProviderGetsItsPathHeadersAndBodyAndItsAnswerIsRead) {
  struct Case {
    std::string golden;  // empty: no reviewed copy
    ChatCall call;
    std::string path;
    std::string answer;
    LlmCompletion expected;
  };
  // Filled in once the server's address is known.
  const std::string base_marker = "{base}";
  auto with = [](ChatCall c, auto&& change) {
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"openai", with(call_for(LLMProvider::OpenAI, "sk-test-openai"),
                      [](ChatCall& c) {
                        c.model = "gpt-4o";
                        c.max_tokens = 500;  // sampling values reach only the custom endpoint
                        c.temperature = 0.2f;
                        c.top_p = 0.9f;
                      }),
       "/v1/chat/completions", kOpenAIAnswer, {"Summary.", false}},
      {"claude", with(call_for(LLMProvider::Claude, "sk-ant-test"), [](ChatCall& c) {
         c.model = "claude-sonnet-4-5";
         c.max_tokens = 100;
       }),
       "/v1/messages", R"({"content":[{"type":"thinking","thinking":"..."},{"type":"text","text":"\n Done \n"}]})", {"Done", true}},
      {"groq", with(call_for(LLMProvider::Groq, "gsk-test"), [](ChatCall& c) { c.model = "llama-3.3-70b-versatile"; }),
       "/openai/v1/chat/completions", R"({"choices":[{"message":{"content":"ok","reasoning":"because"}}]})", {"ok", true}},
      {"openrouter", with(call_for(LLMProvider::OpenRouter, "sk-or-test"), [](ChatCall& c) { c.model = "openai/gpt-4o-mini"; }),
       "/api/v1/chat/completions", kOpenAIAnswer, {"Summary.", false}},
      // One trailing "/" of the Ollama address goes; a keyless server still gets the header.
      {"ollama", with(call_for(LLMProvider::Ollama, ""), [&](ChatCall& c) {
         c.model = "llama3.2";
         c.ollama_endpoint = base_marker + "/";
       }),
       "/v1/chat/completions", kOpenAIAnswer, {"Summary.", false}},
      // Every trailing "/" of the custom address goes; the sampling values are sent.
      {"custom-openai", with(call_for(LLMProvider::CustomOpenAI, "ck-test"), [&](ChatCall& c) {
         c.model = "qwen";
         c.custom_endpoint = base_marker + "/v1//";
         c.max_tokens = 1024;
         c.temperature = 0.7f;
         c.top_p = 1.0f;
       }),
       "/v1/chat/completions", R"({"choices":[{"message":{"content":null,"reasoning_content":"only thoughts"}}]})", {"", true}},
      // Without an address, Ollama is the local default (here the fake's).
      {"", call_for(LLMProvider::Ollama, "ollama-key"), "/v1/chat/completions", kOpenAIAnswer, {"Summary.", false}},
  };

  for (auto c : cases) {
    SCOPED_TRACE(c.golden.empty() ? std::string(stored_name(c.call.provider)) : c.golden);
    FakeProvider provider({Reply{.body = c.answer}});
    for (auto* endpoint : {&c.call.ollama_endpoint, &c.call.custom_endpoint}) {
      if (*endpoint && endpoint->value().starts_with(base_marker)) {
        *endpoint = provider.base_url() + endpoint->value().substr(base_marker.size());
      }
    }
    http::HttpClient client(chat_client_options());
    auto result = generate_summary(client, c.call, nullptr, nullptr, settings_for(provider.base_url()));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, c.expected.text);
    EXPECT_EQ(result->had_reasoning, c.expected.had_reasoning);

    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Received& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Compared without printing: even a test key stays out of the output.
    if (c.call.provider == LLMProvider::Claude) {
      EXPECT_TRUE(r.header("x-api-key") == c.call.api_key) << "x-api-key is not the key";
      EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
      EXPECT_FALSE(r.has_header("Authorization"));
    } else {
      // An empty key leaves "Bearer " (the server drops the trailing blank).
      EXPECT_TRUE(r.header("Authorization") == ("Bearer " + c.call.api_key) || (c.call.api_key.empty() && r.header("Authorization") == "Bearer"))
          << "Authorization is not the bearer key";
      EXPECT_FALSE(r.has_header("x-api-key"));
    }
    if (!c.golden.empty()) expect_golden(c.golden, listing(r, c.call.api_key));
  }
}

TEST(ChatCall, FailureTexts) {
  struct Case {
    std::string name;
    ChatCall call;
    std::vector<Reply> replies;
    std::string error;  // expected text, or its beginning when it ends in "..."
    std::size_t requests;
  };
  const std::string broken_json = R"({"choices":[{"message":{"content":"cut)";
  const std::vector<Case> cases = {
      {"custom endpoint missing", call_for(LLMProvider::CustomOpenAI), {}, "Custom OpenAI endpoint not configured", 0},
      {"Anthropic key with a line break", call_for(LLMProvider::Claude, "sk-ant\r\nX-Injected: 1"), {}, "Invalid API key format", 0},
      {"bearer key outside ASCII", call_for(LLMProvider::OpenAI, "sk-\xc3\xa9"), {}, "Invalid authorization header", 0},
      {"bearer key with a NUL", call_for(LLMProvider::Groq, std::string("sk\0x", 4)), {}, "Invalid authorization header", 0},
      {"failed status", call_for(LLMProvider::OpenAI), {{.status = 404, .body = R"({"error":"no such model"})"}},
       R"(LLM API request failed with status 404 Not Found: {"error":"no such model"})", 1},
      {"failed status in Latin-1", call_for(LLMProvider::Groq),
       {{.status = 503, .body = "\xe9t\xe9", .content_type = "text/plain; charset=ISO-8859-1"}},
       "LLM API request failed with status 503 Service Unavailable: \xc3\xa9t\xc3\xa9", 1},
      {"failed status with an unreadable body", call_for(LLMProvider::OpenRouter), {{.status = 500, .body = "par", .shape = Shape::HeadThenBreak}},
       "LLM API request failed with status 500 Internal Server Error: Failed to read LLM error response body: ...", 1},
      {"answer not JSON", call_for(LLMProvider::OpenAI), {{.body = "<html>busy</html>", .content_type = "text/html"}},
       "Failed to parse LLM response: parse error at line 1, column 1: ...", 1},
      {"answer cut short", call_for(LLMProvider::OpenAI), {{.body = broken_json, .shape = Shape::HeadThenBreak}},
       "Failed to parse LLM response: ...", 1},
      {"answer of another shape", call_for(LLMProvider::Ollama), {{.body = R"({"message":{"content":"x"}})"}},
       "Failed to parse LLM response: missing field `choices`", 1},
      {"no choices", call_for(LLMProvider::OpenAI), {{.body = R"({"choices":[]})"}}, "No content in LLM response", 1},
      {"answer larger than a reply may be", call_for(LLMProvider::OpenAI),
       {{.body = R"({"choices":[{"message":{"content":")" + std::string(kMaxReplyBytes, 'a') + "\"}}]}"}},
       "The model's reply is larger than 4 MiB, the most that is accepted", 1},
      {"no text block", call_for(LLMProvider::Claude), {{.body = R"({"content":[{"type":"tool_use","id":"t"}]})"}},
       "No text content in LLM response", 1},
      {"retry never answered", call_for(LLMProvider::Ollama),
       {{.status = 400, .body = R"({"error":"think value \"none\" is not supported"})"}, {.shape = Shape::RedirectLoop}},
       "Failed to send retry request to LLM: ...", 2},  // a hop back to an address already asked ends the chain
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider provider(c.replies);
    http::HttpClient client(chat_client_options());
    ChatCall call = c.call;
    auto result = generate_summary(client, call, nullptr, nullptr, settings_for(provider.base_url()));
    ASSERT_FALSE(result);
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(result.error().starts_with(c.error.substr(0, c.error.size() - 3))) << result.error();
      EXPECT_GT(result.error().size(), c.error.size() - 3) << "the cause is missing";
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(provider.requests().size(), c.requests);
  }

  // Nothing listening at the address.
  http::HttpClient client(chat_client_options());
  auto refused = generate_summary(client, call_for(LLMProvider::OpenAI), nullptr, nullptr, settings_for(llm::test::unreachable_url()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to send request to LLM: ")) << refused.error();
  // Any 2xx status is an answer.
  FakeProvider created({Reply{.status = 201, .body = kOpenAIAnswer}});
  EXPECT_EQ(generate_summary(client, call_for(LLMProvider::OpenAI), nullptr, nullptr, settings_for(created.base_url()))->text, "Summary.");
}

// A service that redirects a call to another host gets the redirect as its answer: neither the key
// nor the transcript goes on to that host.
TEST(ChatCall, NoCallFollowsARedirectToAnotherHost) {
  for (auto provider : {LLMProvider::OpenAI, LLMProvider::Claude, LLMProvider::Groq, LLMProvider::OpenRouter, LLMProvider::Ollama,
                        LLMProvider::CustomOpenAI}) {
    SCOPED_TRACE(std::string(log_name(provider)));
    FakeProvider service({{.body = "moved", .content_type = "text/plain", .shape = Shape::RedirectElsewhere}});
    http::HttpClient client(chat_client_options());
    ChatCall call = call_for(provider, "sk-secret");
    if (provider == LLMProvider::CustomOpenAI) call.custom_endpoint = service.base_url() + "/v1";
    auto result = generate_summary(client, call, nullptr, nullptr, settings_for(service.base_url()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "LLM API request failed with status 307 Temporary Redirect: ");
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.elsewhere_requests(), 0u);
  }
}

TEST(ChatCall, OllamaRetriesOnceWithoutTheReasoningSwitchWhenItRefusesIt) {
  const std::string think_refusal = R"({"error":{"message":"think value \"none\" is not supported for this model"}})";
  struct Case {
    std::string name;
    LLMProvider provider;
    std::vector<Reply> replies;
    std::string outcome;  // the answer's text or the error
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"refusal, then an answer", LLMProvider::Ollama, {{.status = 400, .body = think_refusal}, {.body = kOpenAIAnswer}}, "Summary.", 2},
      // The retry's refusal is final even when it names the switch again: no third request.
      {"422 naming the key in capitals, then refused again", LLMProvider::Ollama,
       {{.status = 422, .body = R"({"param":"REASONING_EFFORT"})"}, {.status = 400, .body = R"({"error":"think value none invalid"})"},
        {.body = kOpenAIAnswer}},
       R"(LLM API request failed with status 400 Bad Request: {"error":"think value none invalid"})", 2},
      {"the same text with status 500", LLMProvider::Ollama, {{.status = 500, .body = think_refusal}},
       "LLM API request failed with status 500 Internal Server Error: " + think_refusal, 1},
      {"the same text not as JSON", LLMProvider::Ollama, {{.status = 400, .body = "think value none is not supported", .content_type = "text/plain"}},
       "LLM API request failed with status 400 Bad Request: think value none is not supported", 1},
      {"another provider", LLMProvider::OpenAI, {{.status = 400, .body = think_refusal}},
       "LLM API request failed with status 400 Bad Request: " + think_refusal, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider provider(c.replies);
    http::HttpClient client(chat_client_options());
    auto result = generate_summary(client, call_for(c.provider), nullptr, nullptr, settings_for(provider.base_url()));
    EXPECT_EQ(result ? result->text : result.error(), c.outcome);
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), c.requests);
    if (requests.size() == 2) {
      // The same request once more, only without the switch.
      EXPECT_EQ(requests[0].body,
                R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"Notes","role":"user"}],"model":"m","reasoning_effort":"none"})");
      EXPECT_EQ(requests[1].body, R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"Notes","role":"user"}],"model":"m"})");
      EXPECT_EQ(requests[1].path, requests[0].path);
      EXPECT_EQ(requests[1].header("Authorization"), requests[0].header("Authorization"));
    }
  }
}

// A generator that records what it was asked, and answers or waits for the token.
class ScriptedGenerator final : public llm::builtin::BuiltinGenerator {
 public:
  std::expected<std::string, std::string> answer = "  as written \n";
  bool wait_for_cancel = false;
  int calls = 0;
  std::string seen;

  std::expected<std::string, std::string> generate(std::string_view model, std::string_view system_prompt, std::string_view user_prompt,
                                                   const sync::CancelToken* cancel) override {
    ++calls;
    seen = std::string(model) + "|" + std::string(system_prompt) + "|" + std::string(user_prompt);
    if (wait_for_cancel && cancel) {
      cancel->wait_for(10s);
      return std::unexpected(std::string("generation stopped"));
    }
    return answer;
  }
};

TEST(ChatCall, OnDeviceModelGoesThroughTheGenerator) {
  http::HttpClient client(chat_client_options());
  ChatCall call = call_for(LLMProvider::BuiltInAI, "");
  call.model = "gemma3:1b";

  auto none = generate_summary(client, call);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The on-device model is not available in this build. Open Settings to choose a cloud model.");

  ScriptedGenerator generator;
  auto text = generate_summary(client, call, nullptr, &generator);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->text, "  as written \n");  // not trimmed
  EXPECT_FALSE(text->had_reasoning);
  EXPECT_EQ(generator.seen, "gemma3:1b|Be brief.|Notes");

  generator.answer = std::unexpected(std::string("Model file not found"));
  auto failed = generate_summary(client, call, nullptr, &generator);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Model file not found");

  // The on-device model's text is a reply like any other: at most kMaxReplyBytes.
  generator.answer = std::string(kMaxReplyBytes, 'a');
  EXPECT_TRUE(generate_summary(client, call, nullptr, &generator));
  generator.answer = std::string(kMaxReplyBytes + 1, 'a');
  auto too_large = generate_summary(client, call, nullptr, &generator);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "The model's reply is larger than 4 MiB, the most that is accepted");
}

TEST(ChatCall, CancelledTokenStopsEveryProviderBeforeAnything) {
  FakeProvider provider({Reply{.body = kOpenAIAnswer}});
  http::HttpClient client(chat_client_options());
  ScriptedGenerator generator;
  sync::CancelToken cancelled;
  cancelled.cancel();
  for (auto p : {LLMProvider::OpenAI, LLMProvider::Claude, LLMProvider::Groq, LLMProvider::Ollama, LLMProvider::OpenRouter,
                 LLMProvider::BuiltInAI, LLMProvider::CustomOpenAI}) {
    ChatCall call = call_for(p);
    call.custom_endpoint = provider.base_url();
    auto result = generate_summary(client, call, &cancelled, &generator, settings_for(provider.base_url()));
    ASSERT_FALSE(result) << stored_name(p);
    EXPECT_EQ(result.error(), kCancelled) << stored_name(p);
  }
  EXPECT_TRUE(provider.requests().empty());
  EXPECT_EQ(generator.calls, 0);
}

TEST(ChatCall, CancelDuringTheCallEndsItPromptly) {
  const std::string refusal = R"({"param":"reasoning_effort"})";
  struct Case {
    std::string name;
    LLMProvider provider;
    std::vector<Reply> replies;
    std::size_t cancel_after;  // requests seen before the token is cancelled
  };
  const std::vector<Case> cases = {
      {"waiting for the answer", LLMProvider::OpenAI, {{.shape = Shape::Silent}}, 1},
      {"reading the answer", LLMProvider::Claude, {{.body = R"({"content":[)", .shape = Shape::HeadThenStall}}, 1},
      {"reading an error body", LLMProvider::Groq, {{.status = 429, .body = "slow", .shape = Shape::HeadThenStall}}, 1},
      {"waiting for the retry", LLMProvider::Ollama, {{.status = 400, .body = refusal}, {.shape = Shape::Silent}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider provider(c.replies);
    http::HttpClient client(chat_client_options());
    sync::CancelToken token;
    std::chrono::steady_clock::time_point cancelled_at;
    auto canceller = when_requests(provider, c.cancel_after, [&] {
      std::this_thread::sleep_for(50ms);
      cancelled_at = std::chrono::steady_clock::now();
      token.cancel();
    });
    auto result = generate_summary(client, call_for(c.provider), &token, nullptr, settings_for(provider.base_url()));
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kCancelled);
    EXPECT_LT(ended - cancelled_at, 3s);  // the fake never answers: only the cancel can end it
    EXPECT_EQ(provider.requests().size(), c.cancel_after);
  }

  // The on-device generator is handed the token and its answer after a cancel is not used.
  http::HttpClient client(chat_client_options());
  ScriptedGenerator generator;
  generator.wait_for_cancel = true;
  sync::CancelToken token;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  auto result = generate_summary(client, call_for(LLMProvider::BuiltInAI), &token, &generator);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kCancelled);
}

TEST(ChatCall, EachRequestEndsAtTheTimeLimit) {
  const std::string refusal = R"({"param":"reasoning_effort"})";
  struct Case {
    std::string name;
    LLMProvider provider;
    std::vector<Reply> replies;
    std::string error;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"no answer", LLMProvider::OpenAI, {{.shape = Shape::Silent}}, "LLM request timed out after 0.4 seconds", 1},
      {"no answer to the retry", LLMProvider::Ollama, {{.status = 400, .body = refusal}, {.shape = Shape::Silent}},
       "LLM retry request timed out after 0.4 seconds", 2},
      {"answer incomplete", LLMProvider::OpenAI, {{.body = R"({"choices":)", .shape = Shape::HeadThenStall}},
       "Failed to parse LLM response: timed out after 0.4 seconds", 1},
      {"error body incomplete", LLMProvider::Claude, {{.status = 529, .body = "over", .shape = Shape::HeadThenStall}},
       "LLM API request failed with status 529 <unknown status code>: Failed to read LLM error response body: timed out after 0.4 seconds", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider provider(c.replies);
    http::HttpClient client(chat_client_options());
    const auto started = std::chrono::steady_clock::now();
    auto result = generate_summary(client, call_for(c.provider), nullptr, nullptr, settings_for(provider.base_url(), 400ms));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(provider.requests().size(), c.requests);
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 5s);  // the fake never finishes: only the limit can end it
  }
}

TEST(ChatCall, KeyNeverReachesALogLineOrAnErrorText) {
  const std::string key = "sk-proj-Zq81secretVALUE";
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  std::optional<log::Scope> logged(std::in_place, "trace", [&](log::Level, std::string_view target, std::string_view message) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(std::string(target) + " " + std::string(message));
  });

  FakeProvider provider({Reply{.status = 401, .body = R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})"},
                         Reply{.body = kOpenAIAnswer}});
  http::HttpClient client(chat_client_options());
  ChatCall call = call_for(LLMProvider::OpenAI, key);
  call.model = "gpt-4o";
  auto refused = generate_summary(client, call, nullptr, nullptr, settings_for(provider.base_url()));
  auto answered = generate_summary(client, call, nullptr, nullptr, settings_for(provider.base_url()));
  logged.reset();

  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(LLM API request failed with status 401 Unauthorized: {"error":{"message":"Incorrect API key provided: [redacted]"}})");
  ASSERT_TRUE(answered);
  std::lock_guard lock(lines_mutex);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "brisel_core::llm::client 🐞 LLM Request to OpenAI: model=gpt-4o"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "brisel_core::llm::client 🐞 LLM Response received from OpenAI"), lines.end());
  for (const auto& line : lines) EXPECT_TRUE(line.find(key) == std::string::npos) << "a log line carries the key";
}

// The road from the stored choice: an Ollama server saved without a key is called with an empty one.
class StoredChoice : public database::row_test::RowFixture {
 protected:
  secrets::MemorySecretStore secrets;
};

TEST_F(StoredChoice, KeylessOllamaFromTheSettingsReachesTheServer) {
  FakeProvider provider({Reply{.body = kOpenAIAnswer}});
  run("INSERT INTO settings (id, provider, model, whisperModel, ollamaEndpoint) VALUES ('1', 'ollama', 'llama3.2', 'large-v3', ?)",
      {provider.base_url() + "/"});

  auto config = database::row_test::ok(llm::config::get_model_config(pool()));
  ASSERT_TRUE(config);
  auto provider_kind = provider_from_str(config->provider);
  ASSERT_TRUE(provider_kind);
  auto key = database::row_test::ok(llm::config::get_api_key(pool(), secrets, config->provider));
  ASSERT_EQ(key, "");

  http::HttpClient client(chat_client_options());
  ChatCall call{.provider = *provider_kind, .model = config->model, .api_key = *key, .system_prompt = "s", .user_prompt = "u",
                .ollama_endpoint = config->ollama_endpoint};
  auto result = generate_summary(client, call);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "Summary.");
  ASSERT_EQ(provider.requests().size(), 1u);
  EXPECT_EQ(provider.requests()[0].path, "/v1/chat/completions");
}

}  // namespace
