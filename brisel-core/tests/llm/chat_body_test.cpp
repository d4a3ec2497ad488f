// The chat call's wire formats without a server: provider names, the two request bodies, the two
// answer shapes, the Ollama refusal test and the reasoning-markup patterns.

#include "llm/chat_body.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "llm/text.h"

namespace {
namespace chat_body_test {

using namespace brisel_core::llm::client;
using nlohmann::json;

TEST(ProviderNames, ParseStoredNamesAliasesAndLetterCase) {
  struct Case {
    std::string name;
    std::optional<LLMProvider> parsed;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"openai", LLMProvider::OpenAI},        {"OpenAI", LLMProvider::OpenAI},
      {"CLAUDE", LLMProvider::Claude},        {"groq", LLMProvider::Groq},
      {"Ollama", LLMProvider::Ollama},        {"openrouter", LLMProvider::OpenRouter},
      {"builtin-ai", LLMProvider::BuiltInAI}, {"localllama", LLMProvider::BuiltInAI},
      {"Local-Llama", LLMProvider::BuiltInAI}, {"custom-openai", LLMProvider::CustomOpenAI},
      {" openai", std::nullopt},              {"anthropic", std::nullopt},
      {"", std::nullopt},                     {"openai\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = provider_from_str(c.name);
    if (c.parsed) {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.parsed) << c.name;
    } else {
      ASSERT_FALSE(parsed) << c.name;
      // The name as given, not lower-cased or trimmed.
      EXPECT_EQ(parsed.error(), "Unsupported LLM provider: " + c.name);
    }
  }
  // Every stored name reads back as its own provider; log names are what log lines print.
  for (auto p : {LLMProvider::OpenAI, LLMProvider::Claude, LLMProvider::Groq, LLMProvider::Ollama, LLMProvider::OpenRouter,
                 LLMProvider::BuiltInAI, LLMProvider::CustomOpenAI}) {
    EXPECT_EQ(provider_from_str(stored_name(p)), p) << stored_name(p);
  }
  EXPECT_EQ(log_name(LLMProvider::BuiltInAI), "Built-in AI");
  EXPECT_EQ(log_name(LLMProvider::CustomOpenAI), "Custom OpenAI");
  EXPECT_EQ(debug_name(LLMProvider::BuiltInAI), "BuiltInAI");
}

TEST(ChatBodies, SamplingValuesOnlyForTheCustomEndpointAndTheSwitchOnlyForOllama) {
  const auto messages = R"("messages":[{"content":"sys","role":"system"},{"content":"usr","role":"user"}])";
  struct Case {
    LLMProvider provider;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::string body;
  };
  const std::vector<Case> cases = {
      {LLMProvider::OpenAI, 500, 0.2f, 0.9f, std::string("{") + messages + R"(,"model":"m"})"},
      {LLMProvider::Groq, 500, 0.2f, 0.9f, std::string("{") + messages + R"(,"model":"m"})"},
      {LLMProvider::OpenRouter, 500, std::nullopt, std::nullopt, std::string("{") + messages + R"(,"model":"m"})"},
      {LLMProvider::CustomOpenAI, std::nullopt, 0.2f, std::nullopt, std::string("{") + messages + R"(,"model":"m","temperature":0.2})"},
      {LLMProvider::CustomOpenAI, 4096, 0.7f, 0.95f,
       std::string(R"({"max_tokens":4096,)") + messages + R"(,"model":"m","temperature":0.7,"top_p":0.95})"},
      {LLMProvider::Ollama, 500, 0.2f, 0.9f, std::string("{") + messages + R"(,"model":"m","reasoning_effort":"none"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_openai_compat_chat_body(c.provider, "m", "sys", "usr", c.max_tokens, c.temperature, c.top_p).dump(), c.body)
        << stored_name(c.provider);
  }
  // Empty prompts still make two messages.
  EXPECT_EQ(build_openai_compat_chat_body(LLMProvider::OpenAI, "m", "", "", {}, {}, {})["messages"].size(), 2u);
  // Anthropic: always 8192 tokens, the system prompt beside one user message.
  EXPECT_EQ(build_claude_chat_body("c", "sys", "usr").dump(),
            R"({"max_tokens":8192,"messages":[{"content":"usr","role":"user"}],"model":"c","system":"sys"})");
}

// An answer's outcome as one text: "text|reasoning" or "error: ...".
template <typename Response>
std::string outcome_of(std::string_view body) {
  auto parsed = Response::parse(body);
  if (!parsed) return "parse: " + parsed.error();
  auto completion = parsed->completion();
  if (!completion) return "error: " + completion.error();
  return completion->text + "|" + (completion->had_reasoning ? "reasoning" : "plain");
}

TEST(ChatAnswers, OpenAICompatibleAnswers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"choices":[]})", "error: No content in LLM response"},
      {R"({"choices":[{"message":{}}]})", "|plain"},
      {R"({"choices":[{"message":{"content":" \n word \n","reasoning":"   "}}]})", "word|plain"},
      {R"({"choices":[{"message":{"content":" word ","reasoning":" x "}}]})", "word|reasoning"},
      {R"({"choices":[{"message":{"content":null,"reasoning_content":"thinking"}}]})", "|reasoning"},
      {R"({"choices":[{"message":{"content":"a","reasoning":null,"reasoning_content":"\u3000"}}]})", "a|plain"},
      {R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"first"}},{"message":{"content":"second"}}]})",
       "first|plain"},
      {R"({"choices":[{"message":{"content":["a"]}}]})", "parse: invalid type: a sequence, expected a string for `content`"},
      {R"({"choices":[{"message":{"content":"a"}},{"text":"b"}]})", "parse: missing field `message`"},
      {R"({"object":"chat.completion"})", "parse: missing field `choices`"},
      {R"({"choices":{}})", "parse: invalid type: a map, expected a sequence for `choices`"},
      {R"({"choices":[],"choices":[]})", "parse: duplicate field `choices`"},
      {R"({"choices":[{"message":{"content":"a","content":"b"}}]})", "parse: duplicate field `content`"},
      {R"({"choices":[{"message":{"content":"a"}}],"usage":1,"usage":2})", "a|plain"},
      {R"([1])", "parse: invalid type: a sequence, expected struct ChatResponse"},
      {R"({"choices":[]} x)", "parse: parse error at line 1, column 16: syntax error while parsing value"},
  };
  for (const auto& [body, want] : cases) {
    const std::string got = outcome_of<ChatResponse>(body);
    EXPECT_EQ(got.substr(0, want.size()), want) << body;
  }
}

TEST(ChatAnswers, AnthropicAnswers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"  a \n"}]})", "a|reasoning"},
      {R"({"content":[{"type":"text","text":"a"},{"type":"redacted_thinking","data":"x"}]})", "a|reasoning"},
      {R"({"content":[{"type":"text","text":"a"}],"stop_reason":"end_turn"})", "a|plain"},
      {R"({"content":[{"type":"tool_use"}]})", "error: No text content in LLM response"},
      {R"({"content":[{"type":"Text","text":"a"}]})", "error: No text content in LLM response"},
      {R"({"content":[{"type":"text"},{"type":"text","text":"later"}]})", "error: No text content in LLM response"},
      {R"({"content":[]})", "error: No text content in LLM response"},
      {R"({"content":[{"text":"a"}]})", "parse: missing field `type`"},
      {R"({"content":[{"type":"text","text":7}]})", "parse: invalid type: an integer, expected a string for `text`"},
      {R"({"type":"error","error":{"type":"overloaded_error"}})", "parse: missing field `content`"},
  };
  for (const auto& [body, want] : cases) {
    const std::string got = outcome_of<ClaudeChatResponse>(body);
    EXPECT_EQ(got.substr(0, want.size()), want) << body;
  }
}

TEST(OllamaRefusal, RecognisesOnlyRefusalsOfTheReasoningSwitch) {
  struct Case {
    int status;
    std::string body;
    bool refusal;
  };
  const std::vector<Case> cases = {
      {400, R"({"error":{"message":"think value \"none\" is not supported for this model"}})", true},
      {422, R"({"param":"REASONING_EFFORT"})", true},
      {400, R"({"field":"reasoning_effort"})", true},
      {400, R"({"error":{"param":"Reasoning_Effort"}})", true},
      {400, R"({"error":{"field":"reasoning_effort","message":"bad"}})", true},
      {400, R"("unknown key reasoning_effort")", true},
      {400, R"({"error":"invalid think value: NONE"})", true},
      {400, R"({"message":"Unrecognized field: Reasoning_Effort"})", true},
      {400, R"({"error":{"message":"think value none is invalid"}})", true},
      // Not a refusal: another status, a body that is no JSON, a switch named only by a non-text.
      {500, R"({"error":{"message":"think value \"none\" is not supported"}})", false},
      {401, R"({"param":"reasoning_effort"})", false},
      {400, R"(think value "none" is not supported)", false},
      {400, R"({"param":["reasoning_effort"]})", false},
      {400, R"({"error":{"message":"think value is not supported"}})", false},
      {400, R"({"error":{"message":"model \"llama\" not found, try pulling it first"}})", false},
      {400, R"({"detail":"reasoning_effort"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ollama_rejects_reasoning_effort(c.status, c.body), c.refusal) << c.status << " " << c.body;
}

TEST(ReasoningPatterns, MarkersAndEnvelopes) {
  using brisel_core::llm::text::think_envelope_regex;
  using brisel_core::llm::text::think_marker_regex;
  const std::vector<std::pair<std::string, bool>> markers = {
      {"<THINK>", true},   {"</thinking>", true}, {"a <think class=\"x\"> b", true}, {"<think\n>", true},
      {"<thinker>", false}, {"<thinkings>", false}, {"think", false},                {"< think>", false},
  };
  for (const auto& [text, found] : markers) EXPECT_EQ(re2::RE2::PartialMatch(text, think_marker_regex()), found) << text;

  // Two blocks: the first ends at its own closing tag, a blank before ">" still closes the second,
  // and the dot crosses line ends.
  std::string text = "a<think>x\ny</think>b<THINKING reason=1>z</think >c";
  re2::StringPiece input(text);
  const re2::RE2 captured("(" + think_envelope_regex().pattern() + ")");
  std::vector<std::string> blocks;
  for (std::string block; re2::RE2::FindAndConsume(&input, captured, &block);) blocks.push_back(block);
  EXPECT_EQ(blocks, (std::vector<std::string>{"<think>x\ny</think>", "<THINKING reason=1>z</think >"}));
  EXPECT_EQ(re2::RE2::GlobalReplace(&text, think_envelope_regex(), ""), 2);
  EXPECT_EQ(text, "abc");
}

}  // namespace chat_body_test
}  // namespace
