#include "llm/client.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <thread>

#include "llm/chat_body.h"
#include "llm/text.h"
#include "log/log.h"
#include "text/unicode.h"

namespace brisel_core::llm::client {
namespace {

using nlohmann::json;
using Failure = std::unexpected<std::string>;

std::unexpected<ChatError> failed(std::string text) { return std::unexpected(ChatError(ChatFailure::Failed, std::move(text))); }
std::unexpected<ChatError> cancelled_error() { return std::unexpected(ChatError(ChatFailure::Cancelled, std::string(kCancelledText))); }
std::unexpected<ChatError> unreadable(std::string cause) {
  return std::unexpected(ChatError(ChatFailure::Unreadable, std::string(kUnreadableAnswerPrefix) + cause));
}

constexpr std::string_view kTarget = "brisel_core::llm::client";
constexpr std::string_view kAnthropicVersion = "2023-06-01";

struct ProviderNames {
  LLMProvider provider;
  std::string_view stored;
  std::string_view log;
  std::string_view debug;
};

constexpr std::array kNames = {
    ProviderNames{LLMProvider::OpenAI, "openai", "OpenAI", "OpenAI"},
    ProviderNames{LLMProvider::Claude, "claude", "Claude", "Claude"},
    ProviderNames{LLMProvider::Groq, "groq", "Groq", "Groq"},
    ProviderNames{LLMProvider::Ollama, "ollama", "Ollama", "Ollama"},
    ProviderNames{LLMProvider::OpenRouter, "openrouter", "OpenRouter", "OpenRouter"},
    ProviderNames{LLMProvider::BuiltInAI, "builtin-ai", "Built-in AI", "BuiltInAI"},
    ProviderNames{LLMProvider::CustomOpenAI, "custom-openai", "Custom OpenAI", "CustomOpenAI"},
};

const ProviderNames& names_of(LLMProvider provider) {
  for (const auto& n : kNames) {
    if (n.provider == provider) return n;
  }
  return kNames.front();
}

// ---- one exchange under a time limit ------------------------------------------------------------

// A token for one request that is cancelled when the caller's token is, or when `limit` passes.
// Its watcher thread lives as long as the request, so the limit also covers the body's reading.
class Deadline {
 public:
  Deadline(std::chrono::milliseconds limit, const sync::CancelToken* outer) : outer_(outer) {
    if (outer_) link_ = outer_->on_cancel([this] { token_.cancel(); });
    watcher_ = std::thread([this, limit] {
      if (!finished_.wait_for(limit)) {
        expired_ = true;
        token_.cancel();
      }
    });
  }
  ~Deadline() {
    if (outer_) outer_->remove_on_cancel(link_);
    finished_.cancel();
    watcher_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  const sync::CancelToken& token() const { return token_; }
  bool expired() const { return expired_; }

 private:
  const sync::CancelToken* outer_;
  std::uint64_t link_ = 0;
  sync::CancelToken token_;
  sync::CancelToken finished_;
  std::atomic<bool> expired_{false};
  std::thread watcher_;
};

// What one request brought back.
struct Exchange {
  bool cancelled = false;                  // the caller's token ended it
  std::optional<http::ResponseHead> head;  // the status line and headers, when they came
  std::string body;
  // Why the transfer ended before its end: before the head, a send failure; after it, a read failure.
  std::optional<std::string> failure;
  bool timed_out = false;  // the failure is the request's time limit
  bool too_large = false;  // the body passed kMaxReplyBytes
};

std::string seconds_text(std::chrono::milliseconds limit) { return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0); }

bool is_cancelled(const sync::CancelToken* cancel) { return cancel && cancel->is_cancelled(); }

// The most of an answer body one exchange reads: a reply never needs more than kMaxReplyBytes.
std::size_t max_body_of(const http::HttpClient& client) { return std::min(client.options().max_body_bytes, kMaxReplyBytes); }

Exchange exchange(const http::HttpClient& client, const http::Request& request, const sync::CancelToken* cancel,
                  std::chrono::milliseconds limit) {
  Exchange out;
  bool too_large = false;
  std::optional<http::Error> error;
  {
    Deadline deadline(limit, cancel);
    const std::size_t max_body = max_body_of(client);
    auto ran = client.stream(
        request,
        [&out](const http::ResponseHead& head) {
          out.head = head;
          return true;
        },
        [&](std::string_view chunk) {
          if (out.body.size() + chunk.size() > max_body) {
            too_large = true;
            return false;
          }
          out.body.append(chunk);
          return true;
        },
        &deadline.token());
    if (ran) {
      out.head = std::move(*ran);
    } else {
      error = ran.error();
      out.timed_out = deadline.expired();
    }
  }
  if (is_cancelled(cancel)) {
    out.cancelled = true;
  } else if (error) {
    if (out.timed_out) {
      out.failure = "timed out after " + seconds_text(limit) + " seconds";
    } else if (too_large) {
      out.too_large = true;
      out.failure = "response body larger than " + std::to_string(max_body_of(client)) + " bytes";
    } else {
      out.failure = error->message;
    }
  }
  return out;
}

// ---- reading answers ----------------------------------------------------------------------------

// The charset a Content-Type names, lower-cased; empty when it names none.
std::string charset_of(const http::ResponseHead& head) {
  const auto type = head.header("content-type");
  if (!type) return {};
  const std::string lower = brisel_core::text::to_lower(*type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = lower.substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

// An error body as text: decoded from the charset its Content-Type names, UTF-8 when it names none
// or one this build does not know; bytes that do not decode become U+FFFD.
std::string body_text(const http::ResponseHead& head, const std::string& body) {
  const std::string charset = charset_of(head);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return brisel_core::text::replace_invalid_utf8(body);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(charset.c_str(), &status), &ucnv_close);
  if (U_FAILURE(status) || !converter) return brisel_core::text::replace_invalid_utf8(body);
  icu::UnicodeString decoded(body.data(), static_cast<int32_t>(body.size()), converter.get(), status);
  if (U_FAILURE(status)) return brisel_core::text::replace_invalid_utf8(body);
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

// A reply that parses but holds no text is a failure of its own, not an unreadable answer.
std::expected<LlmCompletion, ChatError> completion_of(std::expected<LlmCompletion, std::string> completion) {
  if (!completion) return failed(std::move(completion.error()));
  return std::move(*completion);
}

std::expected<LlmCompletion, ChatError> read_answer(LLMProvider provider, const std::string& body) {
  if (provider == LLMProvider::Claude) {
    auto parsed = ClaudeChatResponse::parse(body);
    if (!parsed) return unreadable(parsed.error());
    log::info(kTarget, "🐞 LLM Response received from Claude");
    return completion_of(parsed->completion());
  }
  auto parsed = ChatResponse::parse(body);
  if (!parsed) return unreadable(parsed.error());
  log::info(kTarget, "🐞 LLM Response received from {}", log_name(provider));
  return completion_of(parsed->completion());
}

// ---- the request --------------------------------------------------------------------------------

std::string without_one_trailing_slash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::expected<std::string, std::string> target_of(const ChatCall& call, const ProviderHosts& hosts) {
  switch (call.provider) {
    case LLMProvider::OpenAI: return http::join_url(hosts.openai, "/v1/chat/completions");
    case LLMProvider::Claude: return http::join_url(hosts.anthropic, "/v1/messages");
    case LLMProvider::Groq: return http::join_url(hosts.groq, "/openai/v1/chat/completions");
    case LLMProvider::OpenRouter: return http::join_url(hosts.openrouter, "/api/v1/chat/completions");
    case LLMProvider::Ollama:
      // One trailing "/" goes, as the settings page and most guides write the address with one.
      return without_one_trailing_slash(call.ollama_endpoint.value_or(hosts.ollama)) + "/v1/chat/completions";
    case LLMProvider::CustomOpenAI:
      if (!call.custom_endpoint) return Failure("Custom OpenAI endpoint not configured");
      return without_trailing_slashes(*call.custom_endpoint) + "/chat/completions";
    case LLMProvider::BuiltInAI: break;
  }
  return Failure("Unsupported LLM provider: " + std::string(stored_name(call.provider)));
}

// What an HTTP header value may hold: visible ASCII, blanks and tabs.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7f);
  });
}

std::expected<std::vector<http::Header>, std::string> headers_of(const ChatCall& call) {
  std::vector<http::Header> headers;
  if (call.provider == LLMProvider::Claude) {
    if (!valid_header_value(call.api_key)) return Failure("Invalid API key format");
    headers.push_back({"x-api-key", call.api_key});
    headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
  } else {
    std::string bearer = "Bearer " + call.api_key;
    if (!valid_header_value(bearer)) return Failure("Invalid authorization header");
    headers.push_back({"Authorization", std::move(bearer)});
  }
  headers.push_back({"Content-Type", "application/json"});
  return headers;
}

json body_of(const ChatCall& call) {
  if (call.provider == LLMProvider::Claude) return build_claude_chat_body(call.model, call.system_prompt, call.user_prompt);
  return build_openai_compat_chat_body(call.provider, call.model, call.system_prompt, call.user_prompt, call.max_tokens,
                                       call.temperature, call.top_p);
}

std::expected<LlmCompletion, ChatError> run_builtin(const ChatCall& call, const sync::CancelToken* cancel,
                                                   builtin::BuiltinGenerator* generator) {
  if (!generator) return failed("The on-device model is not available in this build. Open Settings to choose a cloud model.");
  auto text = generator->generate(call.model, call.system_prompt, call.user_prompt, cancel);
  if (is_cancelled(cancel)) return cancelled_error();
  if (!text) return failed(text.error());
  if (text->size() > kMaxReplyBytes) return failed(std::string(kReplyTooLargeText));
  return LlmCompletion{.text = std::move(*text), .had_reasoning = false};
}

std::expected<LlmCompletion, ChatError> run_call(const http::HttpClient& client, const ChatCall& call, const sync::CancelToken* cancel,
                                                 builtin::BuiltinGenerator* generator, const ChatSettings& settings) {
  if (is_cancelled(cancel)) return cancelled_error();
  if (call.provider == LLMProvider::BuiltInAI) return run_builtin(call, cancel, generator);

  auto url = target_of(call, settings.hosts);
  if (!url) return failed(url.error());
  auto headers = headers_of(call);
  if (!headers) return failed(headers.error());
  json body = body_of(call);
  log::info(kTarget, "🐞 LLM Request to {}: model={}", log_name(call.provider), call.model);

  // The key and the transcript go to the configured host only, never on to where it redirects.
  http::Request request{
      .method = "POST", .url = std::move(*url), .headers = std::move(*headers), .body = body.dump(), .redirect_to_other_hosts = false};
  const auto limit = settings.request_time_limit;
  Exchange answer = exchange(client, request, cancel, limit);
  if (answer.cancelled) return cancelled_error();
  if (!answer.head) {
    if (answer.timed_out) return failed("LLM request timed out after " + seconds_text(limit) + " seconds");
    return failed("Failed to send request to LLM: " + *answer.failure);
  }

  bool retried = false;
  while (!answer.head->success()) {
    const std::string error_body =
        answer.failure ? "Failed to read LLM error response body: " + *answer.failure : body_text(*answer.head, answer.body);
    if (call.provider != LLMProvider::Ollama || retried || !ollama_rejects_reasoning_effort(answer.head->status, error_body)) {
      return failed("LLM API request failed with status " + http::status_text(answer.head->status) + ": " + error_body);
    }
    log::warn(kTarget, "Ollama rejected reasoning_effort; retrying once without it");
    body.erase("reasoning_effort");
    request.body = body.dump();
    retried = true;
    answer = exchange(client, request, cancel, limit);
    if (answer.cancelled) return cancelled_error();
    if (!answer.head) {
      if (answer.timed_out) return failed("LLM retry request timed out after " + seconds_text(limit) + " seconds");
      return failed("Failed to send retry request to LLM: " + *answer.failure);
    }
  }
  if (answer.too_large) return failed(std::string(kReplyTooLargeText));
  if (answer.failure) return unreadable(*answer.failure);
  return read_answer(call.provider, answer.body);
}

// `text` with every copy of the key masked: some services quote the key they refused.
std::string without_key(std::string text, std::string_view key) {
  if (key.empty()) return text;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "[redacted]");
    at += 10;
  }
  return text;
}

}  // namespace

std::expected<LLMProvider, std::string> provider_from_str(std::string_view name) {
  const std::string lower = brisel_core::text::to_lower(name);
  if (lower == "localllama" || lower == "local-llama") return LLMProvider::BuiltInAI;
  for (const auto& n : kNames) {
    if (n.stored == lower) return n.provider;
  }
  return Failure("Unsupported LLM provider: " + std::string(name));
}

std::string_view stored_name(LLMProvider provider) { return names_of(provider).stored; }
std::string_view log_name(LLMProvider provider) { return names_of(provider).log; }
std::string_view debug_name(LLMProvider provider) { return names_of(provider).debug; }

// A writer's answer may take longer than any bound chosen here (a large model on a slow machine);
// the caller's cancel token ends it.
http::ClientOptions chat_client_options() {
  return http::ClientOptions{.no_data_timeout = std::chrono::milliseconds(0), .total_timeout = std::chrono::milliseconds(0)};
}

// Every provider's answer and every failure leave here, made safe once for all callers (the
// write-up, Ask, the Markdown passes): a service's error page, a parser's quote of the bytes it
// choked on, or the model's own text may hold bytes that are not UTF-8 or terminal escapes.
std::expected<LlmCompletion, ChatError> complete_chat(const http::HttpClient& client, const ChatCall& call, const sync::CancelToken* cancel,
                                                      builtin::BuiltinGenerator* generator, const ChatSettings& settings) {
  auto result = run_call(client, call, cancel, generator, settings);
  if (!result) {
    return std::unexpected(ChatError(result.error().kind(), without_key(text::provider_text(result.error().message()), call.api_key)));
  }
  result->text = text::provider_text(result->text);
  return result;
}

std::expected<LlmCompletion, std::string> generate_summary(const http::HttpClient& client, const ChatCall& call,
                                                           const sync::CancelToken* cancel, builtin::BuiltinGenerator* generator,
                                                           const ChatSettings& settings) {
  auto result = complete_chat(client, call, cancel, generator, settings);
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result);
}

}  // namespace brisel_core::llm::client
