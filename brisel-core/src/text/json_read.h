// Strict reading of JSON records that come from outside (a stored setting, a service's answer), with
// one wording for every failure: "missing field `x`", "duplicate field `x`", "invalid type: a
// string, expected a sequence for `x`". Only for sources that already use nlohmann/json.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brisel_core::text::json_read {

// Parses one JSON document; anything but white space after it is an error. An object that held a
// key more than once keeps the last value and remembers the name, for `duplicated`.
std::expected<nlohmann::json, std::string> parse(std::string_view text);

// Like `parse`, and also remembers where each object's closing brace and each member's value ended,
// so a reader can point at the place a record went wrong (see `where`).
std::expected<nlohmann::json, std::string> parse_located(std::string_view text);

// " at line L, column C": where the member `key` of `object` (from `parse_located`) ended, or the
// object itself when it has no such member. Empty for an object read by `parse`.
std::string where(const nlohmann::json& object, std::string_view key);

// The first of `keys` that `object` (from `parse`) held more than once.
std::optional<std::string> duplicated(const nlohmann::json& object, std::initializer_list<std::string_view> keys);

// The reader's own message, without the library's "[json.exception...] " prefix.
std::string reader_message(const nlohmann::json::exception& e);

// "a string", "a sequence", "a map", "null", ...
std::string_view kind_of(const nlohmann::json& value);

// "invalid type: {kind_of(value)}, expected {expected} for `{key}`"
std::string invalid_type(std::string_view key, const nlohmann::json& value, std::string_view expected);

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

}  // namespace brisel_core::text::json_read
