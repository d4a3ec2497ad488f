// On Linux this is a stand-in: the macOS calendar store has no counterpart here, so these commands
// find access "denied" and no calendars.
// The system calendar's commands and its two preferences in app_preferences.json: the switch
// "apple_calendar_enabled" and the per-calendar choices "apple_calendar_overrides". `upcoming`
// also serves the calendar reminder poller.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/eventkit_mac.h"
#include "shell/app_handle.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::eventkit {

// One upcoming event of the system calendar.
struct AppleEvent {
  std::string id;
  std::string summary;
  std::string start;  // RFC 3339 in UTC, whole seconds, "Z"; empty when not representable
  std::string end;
  std::vector<std::string> attendees;
  std::optional<std::string> meeting_link;
  std::optional<std::string> location;
};

// The stored switch: true unless the key holds a boolean false (absent, another kind of value or
// a store that cannot be opened all count as on).
bool enabled(shell::AppHandle& app);
std::expected<void, std::string> set_enabled(shell::AppHandle& app, bool on);

// The stored per-calendar choices: the entries whose value is a boolean.
eventkit_mac::Overrides overrides(shell::AppHandle& app);

// The status object: {"enabled", "state", "supported"}.
nlohmann::json answer(shell::AppHandle& app, const std::string& state);

// At most `limit` (capped at 200) events of the next 14 days that have not ended; empty while the
// switch is off.
std::expected<std::vector<AppleEvent>, std::string> upcoming(shell::AppHandle& app, std::size_t limit);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::eventkit
