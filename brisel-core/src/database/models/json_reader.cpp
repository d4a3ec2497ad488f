/*
 * Parses JSON text and gives checked access to the fields of one record, reporting problems as
 * short texts. A caller parses with parse_strict, opens a RecordReader on the value, which maps
 * each key to a slot, and then reads the fields by slot number. The reader keeps pointers into the
 * parsed value, so that value must outlive it and stay unchanged. The error texts share describe
 * and invalid_type, which keeps their wording alike.
 */
#include "database/models/json_reader.h"

#include <cmath>
#include <set>

namespace brisel_core::database::models::json {
namespace {

using nlohmann::json;

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the reader's text.
std::string reader_message(const json::exception& e) {
  // The prefix goes only when both its start and its closing bracket are found; otherwise the text
  // is kept whole.
  std::string text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

}  // namespace

std::expected<json, std::string> parse_strict(std::string_view text) {
  // The document model keeps one value per key, so a repeated key is caught while parsing: one
  // set of keys per object still open.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated;
  // The parser calls this for each event, and the sets follow its nesting as a stack. In
  // {"a":{"a":1}} the two keys fall into different sets and pass, while in {"a":1,"a":2} the
  // second insert fails and "a" is noted.
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !repeated) {
          // The first repeated key is the one reported; later ones do not replace it.
          repeated = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    // Returning false would make the parser drop the value from the result.
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception& e) {
    return std::unexpected(reader_message(e));
  }
  // Parsing runs on after a repeat, so a syntax error anywhere in the text is reported in
  // preference to the duplicate.
  if (repeated) return std::unexpected("duplicate field `" + *repeated + "`");
  return value;
}

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: {
      // Whatever was sent, the message stays short; a cut never splits a UTF-8 sequence.
      constexpr std::size_t kShown = 64;
      const auto& text = value.get_ref<const std::string&>();
      // With a two-byte character at bytes 63 and 64, the cut at 64 would fall on its second byte,
      // so one byte is dropped and 63 remain.
      std::string shown = text.substr(0, kShown);
      while (shown.size() < text.size() && !shown.empty() && (static_cast<unsigned char>(text[shown.size()]) & 0xC0) == 0x80) shown.pop_back();
      // Dumping adds the quotes and escapes; the replace handler keeps invalid UTF-8 from
      // throwing. The ellipsis stands after the closing quote, outside the shown text.
      return "string " + json(shown).dump(-1, ' ', false, json::error_handler_t::replace) + (shown.size() < text.size() ? "…" : "");
    }
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "value";
}

std::string invalid_type(const json& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::expected<RecordReader, std::string> RecordReader::open(const json& value, std::string_view record,
                                                            std::initializer_list<std::string_view> keys, std::size_t array_min) {
  RecordReader reader;
  reader.keys_.assign(keys.begin(), keys.end());
  // One slot per key, null until a value is found. A JSON null fills its slot with a real pointer,
  // so it counts as given and not as missing.
  reader.values_.assign(keys.size(), nullptr);
  if (value.is_object()) {
    for (std::size_t i = 0; i < reader.keys_.size(); ++i) {
      // Keys match exactly, letter case included; other keys are ignored.
      if (auto it = value.find(std::string(reader.keys_[i])); it != value.end()) reader.values_[i] = &*it;
    }
    return reader;
  }
  if (value.is_array()) {
    // With three keys and an array_min of 2, arrays of two or three values pass; after two, the
    // third slot stays null and reads as missing.
    if (value.size() > reader.keys_.size()) return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    if (value.size() < array_min) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " + std::string(record) + " with " +
                             std::to_string(array_min) + (array_min == 1 ? " element" : " elements"));
    }
    for (std::size_t i = 0; i < value.size(); ++i) reader.values_[i] = &value[i];
    return reader;
  }
  return std::unexpected(invalid_type(value, "struct " + std::string(record)));
}

ReadResult RecordReader::missing(std::size_t i) const { return std::unexpected("missing field `" + std::string(keys_[i]) + "`"); }

ReadResult RecordReader::real(std::size_t i, double& out) const {
  const json* value = values_[i];
  if (!value) return missing(i);
  // A whole number stands for a real.
  if (!value->is_number()) return std::unexpected(invalid_type(*value, "f64"));
  // The output is set before the range check, so after this error it holds the infinite value and
  // must not be used.
  out = value->get<double>();
  // A literal too large for a double reads as infinity, which no JSON can carry back.
  if (!std::isfinite(out)) return std::unexpected(std::string("number out of range"));
  return {};
}

ReadResult RecordReader::text(std::size_t i, std::string& out) const {
  const json* value = values_[i];
  if (!value) return missing(i);
  if (!value->is_string()) return std::unexpected(invalid_type(*value, "a string"));
  out = value->get<std::string>();
  return {};
}

// Adds only the presence check; the type check and the conversion are those of optional_boolean.
ReadResult RecordReader::boolean(std::size_t i, bool& out) const {
  if (!values_[i]) return missing(i);
  return optional_boolean(i, out);
}

ReadResult RecordReader::optional_boolean(std::size_t i, bool& out) const {
  const json* value = values_[i];
  if (!value) return {};
  if (!value->is_boolean()) return std::unexpected(invalid_type(*value, "a boolean"));
  out = value->get<bool>();
  return {};
}

// nlohmann puts "[json.exception.other_error.501] " before the text, a prefix of the form
// reader_message strips. The null argument means that no JSON value is tied to the error.
void throw_read_error(const std::string& text) { throw json::other_error::create(501, text, nullptr); }

}  // namespace brisel_core::database::models::json
