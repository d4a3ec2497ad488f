#include "text/json_read.h"

#include <algorithm>
#include <vector>

namespace brisel_core::text::json_read {
namespace {

using nlohmann::json;

// Where an object remembers its repeated keys. A NUL cannot start a key a record reads, so the
// member never shadows a real one; readers ignore members they do not know.
constexpr std::string_view kDuplicatesMember{"\0duplicates", 11};

}  // namespace

std::expected<json, std::string> parse(std::string_view text) {
  // One entry per object being read: the keys seen so far and those seen twice.
  struct Open {
    std::vector<std::string> seen;
    std::vector<std::string> repeated;
  };
  std::vector<Open> open;
  auto note = [&open](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case json::parse_event_t::key: {
        auto& top = open.back();
        const auto& name = parsed.get_ref<const std::string&>();
        if (std::find(top.seen.begin(), top.seen.end(), name) != top.seen.end()) {
          top.repeated.push_back(name);
        } else {
          top.seen.push_back(name);
        }
        break;
      }
      case json::parse_event_t::object_end:
        if (!open.back().repeated.empty()) parsed[std::string(kDuplicatesMember)] = open.back().repeated;
        open.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), note);
  } catch (const json::exception& e) {
    return std::unexpected(reader_message(e));
  }
}

std::optional<std::string> duplicated(const json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(std::string(kDuplicatesMember));
  if (it == object.end()) return std::nullopt;
  for (const auto& name : *it) {
    const auto& text = name.get_ref<const std::string&>();
    if (std::find(keys.begin(), keys.end(), text) != keys.end()) return text;
  }
  return std::nullopt;
}

std::string reader_message(const json::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

std::string_view kind_of(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    case json::value_t::number_float: return "a floating point number";
    default: return "an integer";
  }
}

std::string invalid_type(std::string_view key, const json& value, std::string_view expected) {
  return "invalid type: " + std::string(kind_of(value)) + ", expected " + std::string(expected) + " for `" + std::string(key) + "`";
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

}  // namespace brisel_core::text::json_read
