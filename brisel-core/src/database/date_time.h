// UTC instants as the database stores them and as JSON answers write them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisel_core::database {

// Nanoseconds in 64 bits: 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z.
// Readers refuse instants outside that range rather than wrap them into wrong dates.
using DateTimeUtc = std::chrono::sys_time<std::chrono::nanoseconds>;

DateTimeUtc now_utc();

// The stored form: RFC 3339 in UTC with "+00:00" and a fraction of 0, 3, 6 or 9 digits, the
// fewest that keep the instant. The same instant always gives the same text, and texts of the
// same form order as their instants.
std::string to_db_text(DateTimeUtc time);

// The current UTC time to the second as it goes into file names: "20261216T231652Z".
std::string utc_file_stamp();

// The JSON form: as the stored form, ending in "Z".
std::string to_json_text(DateTimeUtc time);

// Reads RFC 3339, or a date, "T" or a blank, and hours and minutes with optional seconds and
// fraction, with an optional "Z" or signed offset (none means UTC). Nothing for other text, and
// nothing for an instant outside DateTimeUtc's range.
std::optional<DateTimeUtc> parse_db_time(std::string_view text);

// RFC 3339 proper: as parse_db_time, but seconds and a zone ("Z" or a signed offset) are
// required, as in every time another program writes for exchange.
std::optional<DateTimeUtc> parse_rfc3339(std::string_view text);

// Seconds since 1970-01-01 UTC; nothing outside DateTimeUtc's range.
std::optional<DateTimeUtc> from_unix_seconds(std::int64_t seconds);
// A Julian day number, to the millisecond; nothing when not finite or outside DateTimeUtc's range.
std::optional<DateTimeUtc> from_julian_day(double day);

}  // namespace brisel_core::database
