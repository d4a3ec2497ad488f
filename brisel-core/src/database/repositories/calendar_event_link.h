// The calendar event a meeting was recorded for: the provider's event id, the provider, and the
// other attendees' names (offered as one-tap names when the user names the speakers). Checked and
// cleaned when it is made, stored in three columns of `meetings`, read back for the session view.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"

namespace brisel_core::database::repositories::recording_extras {

struct CalendarEventLink {
  std::string id;                      // trimmed, 1 to 1,024 bytes
  std::string source;                  // "apple", "google" or "microsoft"
  std::vector<std::string> attendees;  // at most 20, trimmed, none empty, none equal ignoring case

  // A link with no attendees, from an id and a provider name (both trimmed, the name's ASCII
  // letters lower-cased); nothing when the id is empty or too long or the provider unknown.
  static std::optional<CalendarEventLink> parse(std::string_view event_id, std::string_view source);

  // The link with the attendees taken from `names`, in order: each trimmed, cut to 120
  // characters and trimmed again; empty names and names equal to one taken (lower-cased) are
  // skipped; the first 20 taken are kept.
  CalendarEventLink with_attendees(const std::vector<std::string>& names) const;

  // The meeting's link; nothing without one, or when the stored one no longer passes `parse`.
  // Damaged attendee text reads as no attendees, and names an erasure replaced are dropped.
  static DbResult<std::optional<CalendarEventLink>> load(Pool& pool, std::string_view meeting_id);

  // Writes the link into the meeting's row; an empty attendee list is stored as NULL.
  static DbResult<void> store(Pool& pool, std::string_view meeting_id, const CalendarEventLink& link);

  // {"id":"...","source":"google","attendees":[...]}
  void write_json(std::string& out) const;
};

}  // namespace brisel_core::database::repositories::recording_extras
