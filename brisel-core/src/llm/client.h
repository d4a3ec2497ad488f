// The one chat-completion call through which the system asks a language model for text: one system
// and one user prompt to the chosen provider, one answer back, not streamed. Cloud services, an
// Ollama server and any OpenAI-compatible endpoint are reached over HTTP; the on-device model goes
// through the BuiltinGenerator the caller passes.
//
// Keys are secrets: no log line and no error text carries one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/typed_error.h"
#include "http/http_client.h"
#include "llm/builtin.h"
#include "sync/cancel_token.h"

namespace brisel_core::llm::client {

// The providers, in the order the stored settings and the pages know them.
enum class LLMProvider { OpenAI, Claude, Groq, Ollama, OpenRouter, BuiltInAI, CustomOpenAI };

// Parses a stored provider name: lower-cased (full Unicode), then one of "openai", "claude", "groq",
// "ollama", "openrouter", "builtin-ai" (also "localllama", "local-llama") or "custom-openai".
// Nothing is trimmed. Fails with "Unsupported LLM provider: {name as given}".
std::expected<LLMProvider, std::string> provider_from_str(std::string_view name);

// "openai", "claude", ..., "builtin-ai", "custom-openai": the name the settings store.
std::string_view stored_name(LLMProvider provider);
// "OpenAI", "Claude", ..., "Built-in AI", "Custom OpenAI": the name log lines print.
std::string_view log_name(LLMProvider provider);
// The variant's own name ("BuiltInAI"), for diagnostics.
std::string_view debug_name(LLMProvider provider);

// One answer of a model.
struct LlmCompletion {
  std::string text;
  // The answer carried model reasoning beside its text (never for the on-device model).
  bool had_reasoning = false;
};

// Where the fixed services and a local Ollama server are reached. Settings of this program, so that
// tests can point them at servers on 127.0.0.1; paths are appended to them.
struct ProviderHosts {
  std::string openai = "https://api.openai.com";
  std::string anthropic = "https://api.anthropic.com";
  std::string groq = "https://api.groq.com";
  std::string openrouter = "https://openrouter.ai";
  // Used when the caller names no Ollama endpoint.
  std::string ollama = "http://localhost:11434";
};

// What one call asks.
struct ChatCall {
  LLMProvider provider = LLMProvider::OpenAI;
  std::string model;
  std::string api_key;  // secret; may be empty (a keyless Ollama server)
  std::string system_prompt;
  std::string user_prompt;
  // Base address of the Ollama server; one trailing "/" is dropped.
  std::optional<std::string> ollama_endpoint{};
  // Base address of the custom endpoint (".../v1"); every trailing "/" is dropped.
  std::optional<std::string> custom_endpoint{};
  // Sampling values: sent to the custom endpoint only; the services' defaults apply elsewhere.
  std::optional<std::uint32_t> max_tokens{};
  std::optional<float> temperature{};
  std::optional<float> top_p{};
};

struct ChatSettings {
  ProviderHosts hosts{};
  // Each request, from connecting until its answer is read, ends after this long.
  std::chrono::milliseconds request_time_limit{std::chrono::seconds(300)};
};

// The text of every cancelled call.
inline constexpr std::string_view kCancelledText = "Summary generation was cancelled";

// The largest reply a call accepts, the answer body of a service as the on-device model's text: a
// write-up is a few kilobytes, and everything a reply holds is stored, so a runaway model or a
// hostile server must not fill the database. A reply past it fails with kReplyTooLargeText.
inline constexpr std::size_t kMaxReplyBytes = 4u * 1024 * 1024;
inline constexpr std::string_view kReplyTooLargeText = "The model's reply is larger than 4 MiB, the most that is accepted";

// How every error text begins whose answer came but could not be read as the provider's answer
// (not JSON, another shape, or a body that broke off).
inline constexpr std::string_view kUnreadableAnswerPrefix = "Failed to parse LLM response: ";

// Options for the client callers pass in: no client-wide wait for data, since a model may think for
// minutes before the first byte of a non-streamed answer; the call's own time limit applies instead.
http::ClientOptions chat_client_options();

// Why a chat completion failed. Unreadable: the answer came but could not be read as the
// provider's answer, its text beginning kUnreadableAnswerPrefix; Cancelled: kCancelledText; Failed:
// every other failure. The text is the user-facing one, with the key masked.
enum class ChatFailure { Failed, Cancelled, Unreadable };
using ChatError = error::TypedError<ChatFailure>;

// generate_summary, its failure typed for callers that treat some failures apart.
std::expected<LlmCompletion, ChatError> complete_chat(const http::HttpClient& client, const ChatCall& call,
                                                      const sync::CancelToken* cancel = nullptr,
                                                      builtin::BuiltinGenerator* generator = nullptr, const ChatSettings& settings = {});

// Makes one chat completion and returns the answer, or a user-facing error text. Blocks the calling
// thread (run it on the blocking pool); several calls may share one client. A cancelled `cancel`
// ends the call within moments with kCancelledText, and abandons the exchange in flight.
// `generator` serves BuiltInAI; without one that provider fails with a text that says so.
std::expected<LlmCompletion, std::string> generate_summary(const http::HttpClient& client, const ChatCall& call,
                                                           const sync::CancelToken* cancel = nullptr,
                                                           builtin::BuiltinGenerator* generator = nullptr,
                                                           const ChatSettings& settings = {});

}  // namespace brisel_core::llm::client
