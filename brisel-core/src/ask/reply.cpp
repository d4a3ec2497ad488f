/*
 * Finds the JSON object inside a model's free-form reply and reads it into a ModelReply.
 * extract_json_object cleans the text and tries each opening brace until one starts an object with
 * an expected key; parse_reply then accepts several shapes per field instead of failing. Whether a
 * cited id names a printed line is left to finish_answer.
 */
#include "ask/reply.h"

#include <string>

#include "llm/text.h"
#include "text/unicode.h"

namespace brisel_core::ask {
namespace {

// Where the object opened at `start` closes (the index of its "}"), or none when the text ends
// first. Braces inside strings do not count; a backslash in a string escapes the next character.
std::optional<std::size_t> object_end(std::string_view s, std::size_t start) {
  // `start` must be at a "{", which brings the depth to 1. For {"a":"}"} the result is 8, as the
  // brace at 6 is inside a string.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::nullopt;
}

// The pieces of `s` between white space and commas.
std::vector<std::string> split_ids(std::string_view s) {
  std::vector<std::string> out;
  std::string piece;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t length = 0;
    const char32_t c = text::decode_at(s, pos, &length);
    if (c == U',' || text::is_unicode_space(c)) {
      // A moved-from string has an unspecified value, so clear() is needed before the next piece.
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.append(s.substr(pos, length));
    }
    pos += length;
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

}  // namespace

std::optional<nlohmann::json> extract_json_object(std::string_view reply) {
  const std::string cleaned = llm::text::clean_llm_markdown_detailed(reply).markdown;
  // In `Use {x}: {"found": false}` the first object does not parse and the second is taken. Moving
  // on by one character also tries objects nested in a rejected one.
  for (std::size_t start = cleaned.find('{'); start != std::string::npos; start = cleaned.find('{', start + 1)) {
    const auto end = object_end(cleaned, start);
    if (!end) continue;
    // With exceptions off, bad JSON yields a discarded value, which is_object() rejects.
    auto parsed = nlohmann::json::parse(cleaned.begin() + static_cast<std::ptrdiff_t>(start),
                                        cleaned.begin() + static_cast<std::ptrdiff_t>(*end) + 1, nullptr, false);
    if (parsed.is_object() && (parsed.contains("found") || parsed.contains("answer") || parsed.contains("cited_line_ids"))) {
      return parsed;
    }
  }
  return std::nullopt;
}

ModelReply parse_reply(const nlohmann::json& object) {
  ModelReply out;
  if (auto it = object.find("answer"); it != object.end() && it->is_string()) {
    // The model's own JSON may carry escapes written as "\u001b": made safe once it is read.
    const std::string answer = llm::text::provider_text(it->get_ref<const std::string&>());
    out.answer = std::string(text::trim_unicode_space(answer));
  }
  if (auto it = object.find("cited_line_ids"); it != object.end()) {
    if (it->is_string()) {
      out.cited_line_ids = split_ids(it->get_ref<const std::string&>());
    } else if (it->is_array()) {
      for (const auto& element : *it) {
        if (element.is_string()) {
          out.cited_line_ids.push_back(element.get<std::string>());
        } else if (element.is_number()) {
          out.cited_line_ids.push_back(element.dump());
        }
      }
    }
  }
  const auto found = object.find("found");
  if (found != object.end() && found->is_boolean()) {
    out.found = found->get<bool>();
  } else if (found != object.end() && found->is_string()) {
    const std::string word = text::to_lower(text::trim_unicode_space(found->get_ref<const std::string&>()));
    out.found = word == "true" || word == "yes";
  } else {
    // Without a usable "found", an answer with citations counts as found, so both must be read
    // first.
    out.found = !out.answer.empty() && !out.cited_line_ids.empty();
  }
  return out;
}

}  // namespace brisel_core::ask
