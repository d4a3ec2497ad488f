// The lines vendrel reads and writes: one compact JSON object per line, each way.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vendrel {

// A generation request. Every value but the prompt may be null, which leaves it to the model's or
// the library's default.
struct GenerateRequest {
  std::string prompt;
  std::optional<std::int32_t> max_tokens;
  std::optional<std::uint32_t> context_size;
  std::optional<std::string> model_path;
  std::optional<float> temperature;
  std::optional<std::int32_t> top_k;
  std::optional<float> top_p;
  std::optional<float> presence_penalty;
  std::optional<float> frequency_penalty;
  std::optional<float> repeat_penalty;
  std::optional<std::int32_t> penalty_last_n;
  std::vector<std::string> stop_tokens;
};
struct Ping {};
struct Shutdown {};
using Message = std::variant<GenerateRequest, Ping, Shutdown>;

// Reads one line (without its line feed). A line that is not one of the three messages gives the
// reason, which is answered as an error so that every line still gets its one answer.
std::expected<Message, std::string> parse_message(std::string_view line);

// The answer lines, each with its line feed.
std::string response_line(std::string_view text);
std::string error_line(std::string_view message);
std::string pong_line();

}  // namespace vendrel
