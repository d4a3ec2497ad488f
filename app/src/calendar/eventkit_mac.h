// On Linux this is a stand-in for the macOS calendar store: access always reads "denied", with no
// calendars or events.
// The system calendar layer. The desktop this program runs on has no shared calendar store with an
// access permission, so this layer reports access as "denied" and holds no calendars or events:
// everything built over it (the calendar commands, the reminder poller) sees a calendar that the
// user has not allowed, and the pages leave it out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::eventkit_mac {

// One event calendar.
struct MacCalendar {
  std::string id;
  std::string title;
  std::string source_title;  // empty when the calendar has no account
  std::string kind;          // "local", "caldav", "exchange", "subscription" or "birthday"
  bool allows_writes = false;
};

// One event of the window.
struct MacEvent {
  std::string id;
  std::string title;
  std::vector<std::string> attendees;
  std::string start;  // RFC 3339 in UTC, whole seconds, "Z"; empty when not representable
  std::string end;
  std::optional<std::string> location;
  std::optional<std::string> meeting_link;
};

// Calendar identifier to "use it" (true) or "leave it out" (false).
using Overrides = std::map<std::string, bool>;

// "not_determined", "restricted", "denied", "authorized" or "write_only"; never fails.
std::string status();

// The status after asking the user for access: answered at once, without a prompt, here.
std::string request_access();

// The event calendars; empty unless the status is "authorized".
std::vector<MacCalendar> calendars();

// At most `limit` events of the included calendars between the two instants (milliseconds since
// 1970), ordered by start; empty unless the status is "authorized".
std::vector<MacEvent> events(std::int64_t start_ms, std::int64_t end_ms, std::size_t limit, const Overrides& overrides);

// Whether a calendar is used: its override when it has one, else every kind but birthdays and
// subscriptions.
bool is_included(const MacCalendar& calendar, const Overrides& overrides);

}  // namespace app_lib::eventkit_mac
