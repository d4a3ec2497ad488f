#include "database/date_time.h"

#include <cmath>
#include <cstdio>

namespace brisel_core::database {
namespace {

std::string format(DateTimeUtc time, std::string_view zone) {
  using namespace std::chrono;
  // Split into whole seconds and nanoseconds before any calendar arithmetic: near the ends of the
  // range the day's midnight, in nanoseconds, lies outside what a count of nanoseconds holds.
  std::int64_t whole = time.time_since_epoch().count() / 1'000'000'000;
  std::int64_t fraction = time.time_since_epoch().count() % 1'000'000'000;
  if (fraction < 0) fraction += 1'000'000'000, --whole;
  const sys_seconds second{seconds{whole}};
  const auto day = floor<days>(second);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{second - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                        static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()));
  const auto ns = fraction;
  if (ns != 0) {
    if (ns % 1'000'000 == 0) n += std::snprintf(buf + n, sizeof buf - n, ".%03lld", static_cast<long long>(ns / 1'000'000));
    else if (ns % 1'000 == 0) n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(ns / 1'000));
    else n += std::snprintf(buf + n, sizeof buf - n, ".%09lld", static_cast<long long>(ns));
  }
  return std::string(buf, static_cast<size_t>(n)) + std::string(zone);
}

// A small cursor over the text being parsed.
struct Reader {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  bool take(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  std::optional<int> digits(size_t count) {
    if (i + count > s.size()) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < count; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += count;
    return v;
  }
};

// Whole seconds whose every fraction DateTimeUtc holds (the partial seconds at both ends are
// given up, which no stored time comes near).
constexpr std::int64_t kFirstSecond = std::chrono::duration_cast<std::chrono::seconds>(DateTimeUtc::min().time_since_epoch()).count();
constexpr std::int64_t kLastSecond = std::chrono::duration_cast<std::chrono::seconds>(DateTimeUtc::max().time_since_epoch()).count() - 1;

// The instant `whole_seconds` + `fraction_ns` (0 to 999,999,999), when it fits.
std::optional<DateTimeUtc> checked(std::int64_t whole_seconds, long long fraction_ns) {
  if (whole_seconds < kFirstSecond || whole_seconds > kLastSecond) return std::nullopt;
  return DateTimeUtc{std::chrono::seconds{whole_seconds}} + std::chrono::nanoseconds{fraction_ns};
}

}  // namespace

DateTimeUtc now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string to_db_text(DateTimeUtc time) { return format(time, "+00:00"); }
std::string to_json_text(DateTimeUtc time) { return format(time, "Z"); }

std::optional<DateTimeUtc> parse_db_time(std::string_view text) {
  using namespace std::chrono;
  Reader r{text};
  const auto y = r.digits(4);
  if (!y || !r.take('-')) return std::nullopt;
  const auto mo = r.digits(2);
  if (!mo || !r.take('-')) return std::nullopt;
  const auto d = r.digits(2);
  if (!d) return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  if (!(r.take('T') || r.take('t') || r.take(' '))) return std::nullopt;
  const auto h = r.digits(2);
  if (!h || !r.take(':')) return std::nullopt;
  const auto mi = r.digits(2);
  if (!mi || *h > 23 || *mi > 59) return std::nullopt;
  int sec = 0;
  long long frac_ns = 0;
  if (r.take(':')) {
    const auto s = r.digits(2);
    if (!s || *s > 59) return std::nullopt;
    sec = *s;
    if (r.take('.')) {
      int count = 0;
      while (!r.done() && r.s[r.i] >= '0' && r.s[r.i] <= '9') {
        // Digits past nanoseconds are read and dropped.
        if (count < 9) frac_ns = frac_ns * 10 + (r.s[r.i] - '0');
        ++count, ++r.i;
      }
      if (count == 0) return std::nullopt;
      for (int k = count; k < 9; ++k) frac_ns *= 10;
    }
  }
  minutes offset{0};
  if (r.take('Z') || r.take('z')) {
  } else if (!r.done() && (r.s[r.i] == '+' || r.s[r.i] == '-')) {
    const bool negative = r.s[r.i] == '-';
    ++r.i;
    const auto oh = r.digits(2);
    if (!oh || !r.take(':')) return std::nullopt;
    const auto om = r.digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours{*oh} + minutes{*om};
    if (negative) offset = -offset;
  }
  if (!r.done()) return std::nullopt;
  // Counted in whole seconds first: years 0000 to 9999 reach far beyond the nanosecond range.
  const std::int64_t day_number = sys_days{ymd}.time_since_epoch().count();
  const std::int64_t whole = day_number * 86'400 + *h * 3'600 + *mi * 60 + sec - duration_cast<seconds>(offset).count();
  return checked(whole, frac_ns);
}

std::optional<DateTimeUtc> parse_rfc3339(std::string_view text) {
  // "YYYY-MM-DDThh:mm:ss" puts the seconds' colon at 16; the zone is the last one or six bytes.
  if (text.size() < 20 || text[16] != ':') return std::nullopt;
  const char last = text.back();
  const bool zulu = last == 'Z' || last == 'z';
  const std::size_t sign = text.size() - 6;
  const bool offset = (text[sign] == '+' || text[sign] == '-') && text[text.size() - 3] == ':';
  if (!zulu && !offset) return std::nullopt;
  return parse_db_time(text);
}

std::optional<DateTimeUtc> from_unix_seconds(std::int64_t s) { return checked(s, 0); }

std::optional<DateTimeUtc> from_unix_seconds(std::int64_t s, std::int64_t fraction_ns) {
  if (fraction_ns < 0 || fraction_ns > 999'999'999) return std::nullopt;
  return checked(s, fraction_ns);
}

std::optional<DateTimeUtc> from_julian_day(double day) {
  // Julian day 2440587.5 is 1970-01-01T00:00:00Z. A day number near 2.46 million carries about
  // 40 µs of float noise, and SQLite's own julianday() keeps milliseconds, so round to those.
  const double unix_ms = (day - 2440587.5) * 86'400'000.0;
  // Beyond 2^62 ms the instant is far outside the range anyway; this bound keeps llround defined.
  if (!std::isfinite(unix_ms) || std::fabs(unix_ms) > 4.6e18) return std::nullopt;
  const long long ms = std::llround(unix_ms);
  const long long whole = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return checked(whole, (ms - whole * 1000) * 1'000'000);
}

std::string utc_file_stamp() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss tod{now - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return buf;
}

}  // namespace brisel_core::database
