/*
 * Checks and extracts members of parsed JSON for the calendar readers, turning a mismatch into an
 * error text. A caller first runs record on a whole body, or nested on an object inside it, to
 * check its kind and its repeated keys, and then asks for members one at a time with the other
 * helpers. Absence, null and a wrong kind are told apart, since each reader accepts a different
 * mix of them.
 */
#include "calendar/json_fields.h"

#include "text/json_read.h"

namespace brisel_core::calendar::json_fields {

namespace json_read = text::json_read;

std::expected<nlohmann::json, std::string> record(std::string_view body, std::string_view record,
                                                  std::initializer_list<std::string_view> keys) {
  auto parsed = json_read::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) {
    return std::unexpected("invalid type: " + std::string(json_read::kind_of(*parsed)) + ", expected " + std::string(record));
  }
  // Only the listed keys are checked for repeats, so a reader has to list each key it goes on to
  // read.
  if (auto twice = json_read::duplicated(*parsed, keys)) return std::unexpected(json_read::duplicate_field(*twice));
  return parsed;
}

std::expected<std::optional<std::string>, std::string> text(const nlohmann::json& object, std::string_view key, bool nullable) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::optional<std::string>{};
  if (it->is_null() && nullable) return std::optional<std::string>{};
  // With nullable false, a null gets this far and is refused as a wrong kind.
  if (!it->is_string()) return std::unexpected(json_read::invalid_type(key, *it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<const nlohmann::json*, std::string> nested(const nlohmann::json& value, std::string_view record,
                                                         std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + std::string(json_read::kind_of(value)) + ", expected " + std::string(record));
  }
  if (auto twice = json_read::duplicated(value, keys)) return std::unexpected(json_read::duplicate_field(*twice));
  return &value;
}

std::expected<const nlohmann::json*, std::string> object(const nlohmann::json& object, std::string_view key, bool nullable) {
  auto it = object.find(std::string(key));
  if (it == object.end()) {
    // Success holding a null pointer: callers test the expected first, then the pointer.
    if (nullable) return nullptr;
    return std::unexpected(json_read::missing_field(key));
  }
  if (it->is_null() && nullable) return nullptr;
  if (!it->is_object()) return std::unexpected(json_read::invalid_type(key, *it, "a map"));
  // Points into the caller's document, so it is valid only while that document lives unchanged.
  return &*it;
}

std::expected<const nlohmann::json*, std::string> array(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return nullptr;
  if (!it->is_array()) return std::unexpected(json_read::invalid_type(key, *it, "a sequence"));
  return &*it;
}

std::expected<bool, std::string> flag(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return false;
  if (!it->is_boolean()) return std::unexpected(json_read::invalid_type(key, *it, "a boolean"));
  return it->get<bool>();
}

std::expected<std::string, std::string> required_text(const nlohmann::json& object, std::string_view key) {
  auto value = text(object, key, false);
  if (!value) return std::unexpected(value.error());
  // Null has already failed inside text, so an empty optional here means the key is absent.
  if (!*value) return std::unexpected(json_read::missing_field(key));
  return std::move(**value);
}

}  // namespace brisel_core::calendar::json_fields
