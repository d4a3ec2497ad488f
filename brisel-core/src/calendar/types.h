// The provider-neutral calendar event that the Google and Microsoft readers produce, and the rule
// that picks the event a recording belongs to.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "database/date_time.h"

namespace brisel_core::calendar::types {

using database::DateTimeUtc;

struct EventAttendee {
  std::string email;  // as the provider gave it, letter case kept
  std::optional<std::string> name;
  bool is_self = false;  // the connected account
};

struct CalendarEvent {
  std::string id;       // empty when the provider gave none
  std::string summary;  // empty when the provider gave none
  DateTimeUtc start;
  DateTimeUtc end;  // never compared with `start`
  std::vector<EventAttendee> attendees;
  std::optional<std::string> calendar_link;
  std::optional<std::string> meeting_link;
  std::optional<std::string> location;  // absent when empty or only white space
};

// The event of `events` that the recording from `start` to `end` belongs to, borrowed from the
// list: the largest overlap of at least one whole second (the last of equals), else the event whose
// start lies nearest to `start` (the first of equals). Nothing only for an empty list.
const CalendarEvent* best_matching_event(std::span<const CalendarEvent> events, DateTimeUtc start, DateTimeUtc end);

// `location` when it holds a character that is not Unicode white space, untrimmed; else nothing.
std::optional<std::string> visible_location(std::optional<std::string> location);

}  // namespace brisel_core::calendar::types
