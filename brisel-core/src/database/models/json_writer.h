// The JSON form shared by every row record: compact objects, keys in field order, every key
// present (absent values as null), reals in their shortest round-trip form, times ending in "Z".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/date_time.h"

namespace brisel_core::database::models::json {

// Appends `text` as a JSON string: only the quotation mark, the backslash and control characters
// are escaped; bytes that are not UTF-8 become U+FFFD, so the output is always valid JSON.
void write_string(std::string& out, std::string_view text);

// Appends the shortest digits that read back to `value`, with ".0" when it is whole; null when it
// is not finite.
void write_real(std::string& out, double value);
// As write_real, with the shortest digits of the 32-bit value.
void write_real32(std::string& out, float value);

// Writes one object into a caller's buffer; close() ends it.
class ObjectWriter {
 public:
  // Appends "{" to `out`; `out` must outlive the writer.
  explicit ObjectWriter(std::string& out);

  ObjectWriter& text(std::string_view key, std::string_view value);
  ObjectWriter& text(std::string_view key, const std::string& value) { return text(key, std::string_view(value)); }
  ObjectWriter& text(std::string_view key, const std::optional<std::string>& value);
  ObjectWriter& integer(std::string_view key, std::int64_t value);
  ObjectWriter& integer(std::string_view key, const std::optional<std::int64_t>& value);
  ObjectWriter& unsigned32(std::string_view key, const std::optional<std::uint32_t>& value);
  ObjectWriter& unsigned64(std::string_view key, std::uint64_t value);
  ObjectWriter& real(std::string_view key, double value);
  ObjectWriter& real(std::string_view key, const std::optional<double>& value);
  ObjectWriter& real32(std::string_view key, const std::optional<float>& value);
  ObjectWriter& boolean(std::string_view key, bool value);
  ObjectWriter& time(std::string_view key, DateTimeUtc value);
  ObjectWriter& time(std::string_view key, const std::optional<DateTimeUtc>& value);
  // A value the caller has already written as JSON (a nested object or a list).
  ObjectWriter& raw(std::string_view key, std::string_view json);

  // Appends "}".
  void close();

 private:
  void key(std::string_view name);
  std::string& out_;
  bool first_ = true;
};

// An IPC answer starts with this much room and grows as needed.
inline constexpr std::size_t kAnswerCapacity = 128;

// The JSON of one record (anything with write_json(std::string&)).
template <typename T>
std::string to_json(const T& record) {
  std::string out;
  out.reserve(kAnswerCapacity);
  record.write_json(out);
  return out;
}

// An optional record: its object, or null.
template <typename T>
std::string to_json(const std::optional<T>& record) {
  if (!record) return "null";
  return to_json(*record);
}

// A list of records: an array in the list's order, [] when empty.
template <typename T>
std::string to_json(const std::vector<T>& records) {
  std::string out;
  out.reserve(kAnswerCapacity);
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out.push_back(',');
    records[i].write_json(out);
  }
  out.push_back(']');
  return out;
}

}  // namespace brisel_core::database::models::json
