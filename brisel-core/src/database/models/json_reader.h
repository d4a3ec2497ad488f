// Strict reading of records that come back as JSON (from the pages, a file or a column): required
// keys must be there, a key may appear only once, keys a record does not know are ignored, and a
// record may also be given as an array of its values in field order. The error texts are the ones
// the pages show: "missing field `k`", "duplicate field `k`", "invalid type: string \"x\", expected
// f64", "invalid type: map, expected struct Marker".
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel_core::database::models::json {

using ReadResult = std::expected<void, std::string>;

// One JSON value read from `text`: a key named twice in any object fails with "duplicate field
// `k`", and anything but white space after the value fails.
std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

// How an error names a value it found: `string "abc"`, `integer `5``, `floating point `1.5``,
// `boolean `true``, `null`, `map`, `sequence`.
std::string describe(const nlohmann::json& value);

// "invalid type: <found>, expected <what>".
std::string invalid_type(const nlohmann::json& found, std::string_view expected);

// The fields of one record, given as an object or as an array of its values in field order.
class RecordReader {
 public:
  // `record` is the record's name ("Marker"); `keys` its JSON keys in field order; an array must
  // hold at least `array_min` values (the fields that may not be missing) and at most one per key.
  static std::expected<RecordReader, std::string> open(const nlohmann::json& value, std::string_view record,
                                                       std::initializer_list<std::string_view> keys, std::size_t array_min);

  // The value of field `i`, or null when it was not given.
  const nlohmann::json* find(std::size_t i) const { return values_[i]; }

  // Required fields: a missing one fails with "missing field `k`", a wrong kind with the type error.
  ReadResult real(std::size_t i, double& out) const;
  ReadResult text(std::size_t i, std::string& out) const;
  ReadResult boolean(std::size_t i, bool& out) const;
  // Fields that may be missing: `out` keeps its value then. null is a type error all the same.
  ReadResult optional_boolean(std::size_t i, bool& out) const;

  // A list of records read with `read_one`; one bad element fails the whole list. A missing list
  // fails when `required`, else leaves `out` empty.
  template <typename T, typename ReadOne>
  ReadResult list(std::size_t i, bool required, std::vector<T>& out, ReadOne read_one) const {
    const nlohmann::json* value = values_[i];
    if (!value) return required ? missing(i) : ReadResult{};
    if (!value->is_array()) return std::unexpected(invalid_type(*value, "a sequence"));
    std::vector<T> items;
    items.reserve(value->size());
    for (const auto& element : *value) {
      auto item = read_one(element);
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
    }
    out = std::move(items);
    return {};
  }

 private:
  ReadResult missing(std::size_t i) const;
  std::vector<std::string_view> keys_;
  std::vector<const nlohmann::json*> values_;
};

// A reader's error as nlohmann's own exception type, for the conversions nlohmann's `get<T>()`
// calls (the IPC argument reader catches it and shows the text without nlohmann's prefix).
[[noreturn]] void throw_read_error(const std::string& text);

}  // namespace brisel_core::database::models::json
