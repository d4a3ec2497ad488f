// Reading the providers' JSON answers into records, strictly: the helpers the token and user-info
// readers share. Only the calendar modules include this (it brings nlohmann/json).
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brisel_core::calendar::json_fields {

// `body` as one JSON object for the record named `record` ("struct UserInfo"): a parse error,
// anything after the value, a value that is not an object or one of `keys` given twice is an error.
std::expected<nlohmann::json, std::string> record(std::string_view body, std::string_view record,
                                                  std::initializer_list<std::string_view> keys);

// The text member `key`: none when absent (or null, when `nullable`); a value of another kind is an error.
std::expected<std::optional<std::string>, std::string> text(const nlohmann::json& object, std::string_view key, bool nullable);

// The nested object `value`, read as the record `record` ("struct RawEvent"): not an object, or one
// of `keys` given twice in it, is an error.
std::expected<const nlohmann::json*, std::string> nested(const nlohmann::json& value, std::string_view record,
                                                         std::initializer_list<std::string_view> keys);

// The member `key` that must hold an object: "missing field" when absent and not `nullable`; none
// when absent (or null, when `nullable`); a value of another kind is an error.
std::expected<const nlohmann::json*, std::string> object(const nlohmann::json& object, std::string_view key, bool nullable);

// The array member `key`: none (read as an empty list) when absent; null or another kind is an error.
std::expected<const nlohmann::json*, std::string> array(const nlohmann::json& object, std::string_view key);

// The boolean member `key`, false when absent; null or another kind is an error.
std::expected<bool, std::string> flag(const nlohmann::json& object, std::string_view key);

// The text member `key` that must be there: "missing field" when absent.
std::expected<std::string, std::string> required_text(const nlohmann::json& object, std::string_view key);

}  // namespace brisel_core::calendar::json_fields
