// On Linux this is a stand-in for the macOS calendar store: access always reads "denied", with no
// calendars or events.

#include "calendar/eventkit_mac.h"

namespace app_lib::eventkit_mac {

std::string status() { return "denied"; }

std::string request_access() { return status(); }

std::vector<MacCalendar> calendars() { return {}; }

std::vector<MacEvent> events(std::int64_t, std::int64_t, std::size_t, const Overrides&) { return {}; }

bool is_included(const MacCalendar& calendar, const Overrides& overrides) {
  if (auto it = overrides.find(calendar.id); it != overrides.end()) return it->second;
  return calendar.kind != "birthday" && calendar.kind != "subscription";
}

}  // namespace app_lib::eventkit_mac
