/*
 * Turns a response body of unknown form into display text in two stages: json_message looks for a
 * message in the parsed body, and error_detail falls back to the raw text when that finds none.
 * Both results pass through one_line, so the length limit holds whichever stage supplied the text.
 */
#include "settings/response_detail.h"

#include <nlohmann/json.hpp>

#include "text/unicode.h"

namespace brisel_core::settings::response_detail {
namespace {

using nlohmann::json;

// A string member whose text is not blank, trimmed; nothing otherwise.
std::optional<std::string> trimmed_text(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto trimmed = text::trim_unicode_space(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Null for a non-object too, so lookups can be chained on whatever was parsed. The pointer is into
// `object`, which must outlive it.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The message a JSON error body carries, or nothing when it carries none as text.
std::optional<std::string> json_message(std::string_view body) {
  // Without exceptions, malformed input such as plain text gives a discarded value.
  const json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  const json* error = member(parsed, "error");
  const json* candidate = nullptr;
  if (error != nullptr) {
    if (const json* message = member(*error, "message")) {
      candidate = message;
    } else if (error->is_string()) {
      candidate = error;
    }
  }
  // Fallback goes by presence, not content: {"error":{"message":""},"detail":"x"} stops at the
  // empty message, and error_detail then shows the whole body.
  if (candidate == nullptr) candidate = member(parsed, "message");
  if (candidate == nullptr) candidate = member(parsed, "detail");
  auto message = trimmed_text(candidate);
  if (!message) return std::nullopt;
  if (error != nullptr) {
    if (auto suggestion = trimmed_text(member(*error, "suggestion"))) *message += " " + *suggestion;
  }
  return message;
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string joined = text::collapse_unicode_space(text);
  if (text::count_chars(joined) <= kMaxLineChars) return joined;
  // Trimmed again because the cut may fall just after a space; with the ellipsis the result has at
  // most 161 characters.
  std::string cut(text::trim_end_unicode_space(text::first_chars(joined, kMaxLineChars)));
  cut += "\u2026";
  return cut;
}

std::optional<std::string> error_detail(std::string_view body) {
  const auto trimmed = text::trim_unicode_space(body);
  if (trimmed.empty()) return std::nullopt;
  if (auto message = json_message(trimmed)) return one_line(*message);
  if (trimmed.front() == '<') return std::nullopt;
  return one_line(trimmed);
}

}  // namespace brisel_core::settings::response_detail
