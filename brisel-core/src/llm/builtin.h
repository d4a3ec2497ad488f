// The on-device generator as the chat call sees it, and the lines exchanged with the `vendrel`
// child that runs the model. The desktop application implements the generator over that child;
// the core only holds a borrowed reference, and callers without one pass none.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/cancel_token.h"

namespace brisel_core::llm::builtin {

class BuiltinGenerator {
 public:
  virtual ~BuiltinGenerator() = default;

  // Runs one generation and blocks until it ends: the completion text as the model wrote it, or an
  // error text for the user. Must return soon after `cancel` (when given) is cancelled; any result
  // it returns then is discarded in favour of the cancellation.
  virtual std::expected<std::string, std::string> generate(std::string_view model, std::string_view system_prompt,
                                                           std::string_view user_prompt, const sync::CancelToken* cancel) = 0;
};

// ---- the child's line protocol ----
//
// Each message is one compact JSON object followed by one line feed. The child answers every
// generation request and every ping with exactly one line, in the order they arrived, and writes
// nothing else to its standard output.

// A generation request ("type" "generate"). Every key is always written; an absent value as null.
struct Request {
  std::string prompt;  // already laid into the model's chat template
  std::optional<std::int32_t> max_tokens{};
  std::optional<std::uint32_t> context_size{};
  std::optional<std::string> model_path{};  // bytes that are not UTF-8 are written as U+FFFD
  std::optional<float> temperature{};
  std::optional<std::int32_t> top_k{};
  std::optional<float> top_p{};
  std::optional<float> presence_penalty{};
  std::optional<float> frequency_penalty{};
  std::optional<float> repeat_penalty{};
  std::optional<std::int32_t> penalty_last_n{};
  std::optional<std::vector<std::string>> stop_tokens{};
};

// The answer to a generation request, tagged by its "type".
struct Response {
  enum class Type {
    Response,  // success with `text`, unless `error` holds a text
    Error,     // failure with `message`
  };
  Type type = Type::Response;
  std::string text;
  std::optional<std::string> error;
  std::string message;
};

// The request as its line, without the line feed. Floats are written in the shortest form that
// reads back as the same 32-bit value (0.8, not 0.800000011920929).
std::string request_line(const Request& request);

inline constexpr std::string_view kPingLine = R"({"type":"ping"})";
inline constexpr std::string_view kShutdownLine = R"({"type":"shutdown"})";

// Reads an answer line (surrounding white space allowed). Members other than the known ones are
// ignored; a missing or unknown "type", a missing required member, a value of the wrong type or
// trailing characters make it unreadable: the parser's reason.
std::expected<Response, std::string> parse_response(std::string_view line);

// Reads a ping answer: any JSON object whose "type" is "pong" passes. Unreadable JSON gives the
// parser's reason; any other value "Unexpected ping response: {line}".
std::expected<void, std::string> check_pong(std::string_view line);

}  // namespace brisel_core::llm::builtin
