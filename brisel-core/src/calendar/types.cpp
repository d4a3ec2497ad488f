#include "calendar/types.h"

#include <algorithm>
#include <cstdint>

#include "text/unicode.h"

namespace brisel_core::calendar::types {

namespace {

// `a` - `b` in whole seconds, truncated toward zero: 0.9 s and -0.9 s both count as 0. Worked in
// 128 bits, since two instants at the far ends of the range lie further apart than 64 bits of
// nanoseconds reach.
std::int64_t seconds_between(DateTimeUtc a, DateTimeUtc b) {
  __extension__ using Wide = __int128;
  const Wide ns = static_cast<Wide>(a.time_since_epoch().count()) - static_cast<Wide>(b.time_since_epoch().count());
  return static_cast<std::int64_t>(ns / 1'000'000'000);
}

}  // namespace

const CalendarEvent* best_matching_event(std::span<const CalendarEvent> events, DateTimeUtc start, DateTimeUtc end) {
  const CalendarEvent* by_overlap = nullptr;
  std::int64_t best_overlap = 0;
  for (const auto& event : events) {
    const std::int64_t overlap = seconds_between(std::min(event.end, end), std::max(event.start, start));
    // ">=" lets the later of equal overlaps win.
    if (overlap >= 1 && overlap >= best_overlap) {
      best_overlap = overlap;
      by_overlap = &event;
    }
  }
  if (by_overlap) return by_overlap;

  const CalendarEvent* nearest = nullptr;
  std::int64_t best_distance = 0;
  for (const auto& event : events) {
    std::int64_t distance = seconds_between(event.start, start);
    if (distance < 0) distance = -distance;
    // "<" keeps the earlier of equal distances.
    if (!nearest || distance < best_distance) {
      best_distance = distance;
      nearest = &event;
    }
  }
  return nearest;
}

std::optional<std::string> visible_location(std::optional<std::string> location) {
  if (!location || text::trim_unicode_space(*location).empty()) return std::nullopt;
  return location;
}

}  // namespace brisel_core::calendar::types
