#include "settings/privacy/privacy.h"

#include <date/date.h>

#include <sstream>
#include <string>

#include "text/unicode.h"

namespace brisel_core::settings::privacy {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// A trailing "+hh:mm" or "-hh:mm" in seconds east of UTC, taken off `s`; nothing (and `s` as it
// was) when the text does not end in one.
std::optional<std::int64_t> take_offset(std::string_view& s) {
  if (s.size() < 6) return std::nullopt;
  const std::string_view tail = s.substr(s.size() - 6);
  if ((tail[0] != '+' && tail[0] != '-') || !digit(tail[1]) || !digit(tail[2]) || tail[3] != ':' || !digit(tail[4]) || !digit(tail[5])) {
    return std::nullopt;
  }
  const int hours = (tail[1] - '0') * 10 + (tail[2] - '0');
  const int minutes = (tail[4] - '0') * 10 + (tail[5] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  s.remove_suffix(6);
  const std::int64_t seconds = hours * 3'600 + minutes * 60;
  return tail[0] == '-' ? -seconds : seconds;
}

// "%Y-%m-%d %H:%M:%S" and an optional fraction after a dot, with nothing after it; the instant as
// if the text were UTC, minus `offset_seconds`.
std::optional<database::DateTimeUtc> read_date_time(std::string_view s, std::int64_t offset_seconds) {
  std::istringstream in{std::string(s)};
  date::fields<std::chrono::seconds> fields;
  date::from_stream(in, "%Y-%m-%d %H:%M:%S", fields);
  if (in.fail() || !fields.ymd.ok() || !fields.has_tod) return std::nullopt;
  // The library reads an hour of 24 and a second of 60; neither is a time of these forms.
  if (fields.tod.hours().count() > 23 || fields.tod.minutes().count() > 59 || fields.tod.seconds().count() > 59) return std::nullopt;
  std::int64_t fraction_ns = 0;
  if (in.peek() == '.') {
    in.get();
    int count = 0;
    while (digit(static_cast<char>(in.peek()))) {
      const int d = in.get() - '0';
      // Digits past nanoseconds are read and dropped.
      if (count < 9) fraction_ns = fraction_ns * 10 + d;
      ++count;
    }
    if (count == 0) return std::nullopt;
    for (int k = count; k < 9; ++k) fraction_ns *= 10;
  }
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  // Whole seconds first: a four-digit year reaches far beyond what nanoseconds hold.
  const std::int64_t day = date::sys_days(fields.ymd).time_since_epoch().count();
  const std::int64_t whole = day * 86'400 + fields.tod.to_duration().count() - offset_seconds;
  return database::from_unix_seconds(whole, fraction_ns);
}

}  // namespace

std::optional<database::DateTimeUtc> parse_ts(std::string_view text) {
  std::string_view s = text::trim_unicode_space(text);
  if (auto rfc3339 = database::parse_rfc3339(s)) return rfc3339;
  if (auto offset = take_offset(s)) return read_date_time(s, *offset);
  return read_date_time(s, 0);
}

}  // namespace brisel_core::settings::privacy
