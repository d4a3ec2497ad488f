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
  if (auto twice = json_read::duplicated(*parsed, keys)) return std::unexpected(json_read::duplicate_field(*twice));
  return parsed;
}

std::expected<std::optional<std::string>, std::string> text(const nlohmann::json& object, std::string_view key, bool nullable) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::optional<std::string>{};
  if (it->is_null() && nullable) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(json_read::invalid_type(key, *it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace brisel_core::calendar::json_fields
