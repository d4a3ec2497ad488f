/*
 * Turns one line of JSON text into a typed message, and answers back into such lines.
 * parse_message checks the syntax, then the type, and passes a generation request to
 * generate_request, which reads its fields through the optional_int and optional_float readers.
 * Failures travel as strings in std::expected, and parse_message puts "Invalid request: " in front
 * of them. No state is kept between calls.
 */
#include "messages.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace vendrel {
namespace {

using nlohmann::json;

// Text the model wrote may end inside a multi-byte character (the token limit cut it): such bytes
// become U+FFFD rather than an answer that cannot be written.
std::string line_of(const json& object) { return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

// Success has two forms: a null optional for an absent or null key, and a value that fits Int. The
// range is checked in 64 bits before narrowing, so Int must be at most 32 bits wide or signed for
// the casts of its limits to hold.
template <typename Int>
std::expected<std::optional<Int>, std::string> optional_int(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  // A number written with a fraction is refused even when whole: 40.0 is stored as a float.
  if (!it->is_number_integer()) return std::unexpected(std::string("\"") + key + "\" is not an integer");
  // The parser stores non-negative integers as unsigned, so 3000000000 for top_k is compared here
  // with 2147483647 and refused.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::unexpected(std::string("\"") + key + "\" is out of range");
    return static_cast<Int>(value);
  }
  // Negative numbers arrive here: -1 for context_size is below the minimum of 0 and is out of
  // range.
  const auto value = it->get<std::int64_t>();
  if (value < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) || value > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
    return std::unexpected(std::string("\"") + key + "\" is out of range");
  }
  return static_cast<Int>(value);
}

std::expected<std::optional<float>, std::string> optional_float(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  // Integers pass too, so a temperature of 1 becomes 1.0f.
  if (!it->is_number()) return std::unexpected(std::string("\"") + key + "\" is not a number");
  return static_cast<float>(it->get<double>());
}

std::expected<GenerateRequest, std::string> generate_request(const json& object) {
  GenerateRequest request;
  auto prompt = object.find("prompt");
  if (prompt == object.end() || !prompt->is_string()) return std::unexpected(std::string("\"prompt\" is missing or not a string"));
  request.prompt = prompt->get<std::string>();

  auto path = object.find("model_path");
  if (path != object.end() && !path->is_null()) {
    if (!path->is_string()) return std::unexpected(std::string("\"model_path\" is not a string"));
    request.model_path = path->get<std::string>();
  }
  auto stops = object.find("stop_tokens");
  if (stops != object.end() && !stops->is_null()) {
    if (!stops->is_array()) return std::unexpected(std::string("\"stop_tokens\" is not an array"));
    for (const auto& stop : *stops) {
      if (!stop.is_string()) return std::unexpected(std::string("\"stop_tokens\" holds a value that is not a string"));
      // Empty strings are dropped without an error: ["", "END"] leaves one stop.
      if (!stop.get_ref<const std::string&>().empty()) request.stop_tokens.push_back(stop.get<std::string>());
    }
  }

  std::string error;
  // Keeps the first error and skips every later read. The condition tests the expected, not the
  // optional inside it, so a null value counts as success and leaves the field null.
  auto take = [&](auto& field, auto reader, const char* key) {
    if (!error.empty()) return;
    if (auto value = reader(object, key)) {
      field = *value;
    } else {
      error = value.error();
    }
  };
  take(request.max_tokens, optional_int<std::int32_t>, "max_tokens");
  take(request.context_size, optional_int<std::uint32_t>, "context_size");
  take(request.temperature, optional_float, "temperature");
  take(request.top_k, optional_int<std::int32_t>, "top_k");
  take(request.top_p, optional_float, "top_p");
  take(request.presence_penalty, optional_float, "presence_penalty");
  take(request.frequency_penalty, optional_float, "frequency_penalty");
  take(request.repeat_penalty, optional_float, "repeat_penalty");
  take(request.penalty_last_n, optional_int<std::int32_t>, "penalty_last_n");
  if (!error.empty()) return std::unexpected(error);
  return request;
}

}  // namespace

std::expected<Message, std::string> parse_message(std::string_view line) {
  // The reader takes a NUL for the end of its input and would accept the line up to it; JSON text
  // never holds one (a string writes it as \u0000).
  if (line.find('\0') != std::string_view::npos) return std::unexpected(std::string("Invalid request: not JSON"));
  // With exceptions turned off, bad syntax yields a discarded value, which must be tested before
  // any lookup.
  json object = json::parse(line, nullptr, false);
  if (object.is_discarded()) return std::unexpected(std::string("Invalid request: not JSON"));
  if (!object.is_object()) return std::unexpected(std::string("Invalid request: not a JSON object"));
  auto type = object.find("type");
  if (type == object.end() || !type->is_string()) return std::unexpected(std::string("Invalid request: no \"type\""));
  // Refers into object, which therefore has to stay alive and unchanged while name is used.
  const auto& name = type->get_ref<const std::string&>();
  if (name == "ping") return Ping{};
  if (name == "shutdown") return Shutdown{};
  if (name != "generate") return std::unexpected("Invalid request: unknown type \"" + name + "\"");
  auto request = generate_request(object);
  if (!request) return std::unexpected("Invalid request: " + request.error());
  return std::move(*request);
}

// Line feeds inside text are escaped by the dump, so the answer stays on one line.
std::string response_line(std::string_view text) { return line_of(json{{"type", "response"}, {"text", text}}); }

std::string error_line(std::string_view message) { return line_of(json{{"type", "error"}, {"message", message}}); }

std::string pong_line() { return line_of(json{{"type", "pong"}}); }

}  // namespace vendrel
