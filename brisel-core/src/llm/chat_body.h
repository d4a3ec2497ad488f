// What the chat call puts on the wire and how it reads what comes back: the OpenAI-compatible
// chat-completion body, the Anthropic messages body, both answer shapes, and the test for an Ollama
// server that refuses the reasoning switch. Bodies are generic JSON objects, so their keys go out in
// alphabetical order and a retry can take one out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/client.h"

namespace brisel_core::llm::client {

// Anthropic's `max_tokens`, whatever the caller asked for.
inline constexpr std::uint32_t kClaudeMaxTokens = 8192;

// {"messages": [system, user], "model": ...}; the sampling values only for CustomOpenAI (each when
// given), and "reasoning_effort": "none" only for Ollama.
nlohmann::json build_openai_compat_chat_body(LLMProvider provider, std::string_view model, std::string_view system_prompt,
                                             std::string_view user_prompt, std::optional<std::uint32_t> max_tokens,
                                             std::optional<float> temperature, std::optional<float> top_p);

// {"max_tokens": 8192, "messages": [user], "model": ..., "system": ...}
nlohmann::json build_claude_chat_body(std::string_view model, std::string_view system_prompt, std::string_view user_prompt);

// An OpenAI-compatible answer. Parsing checks every choice; only the first one is used.
struct MessageContent {
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::optional<std::string> reasoning_content;
};
struct Choice {
  MessageContent message;
};
struct ChatResponse {
  std::vector<Choice> choices;

  // Fails with the reader's text: bad JSON, a missing or repeated field, a value of another type.
  static std::expected<ChatResponse, std::string> parse(std::string_view body);
  // The first choice's trimmed content (empty when absent); "No content in LLM response" without one.
  std::expected<LlmCompletion, std::string> completion() const;
};

// An Anthropic answer.
struct ClaudeChatContent {
  std::string type;
  std::optional<std::string> text;
};
struct ClaudeChatResponse {
  std::vector<ClaudeChatContent> content;

  static std::expected<ClaudeChatResponse, std::string> parse(std::string_view body);
  // The first "text" block's trimmed text; "No text content in LLM response" when that block is
  // missing or has no text.
  std::expected<LlmCompletion, std::string> completion() const;
};

// Whether a failed answer (status and body text) is an Ollama server refusing "reasoning_effort":
// status 400 or 422, a JSON body, and either a param/field naming the key or a message about it.
bool ollama_rejects_reasoning_effort(int status, std::string_view body);

}  // namespace brisel_core::llm::client
