// The calendar reminder poller: once a minute it reads the upcoming events of the connected
// Google and Microsoft calendars and of the system calendar, and shortly before an event starts
// shows a banner whose "Record" starts a recording named after the event and linked to it. Runs
// for the life of the process; the notification settings decide each cycle whether it acts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/date_time.h"
#include "meeting_detector/signatures.h"
#include "shell/app_handle.h"

namespace app_lib::calendar_reminder::poller {

using meeting_detector::MeetingPlatform;
using brisel_core::database::DateTimeUtc;

// Between the end of one cycle and the start of the next.
inline constexpr std::chrono::seconds kCycleInterval{60};
// Events asked of each calendar per cycle.
inline constexpr std::size_t kEventLimit = 20;
// How far back a cycle reaches for reminder times no cycle has covered yet (a late cycle), and
// how far when there was no earlier cycle.
inline constexpr std::chrono::seconds kMaxCatchUp{120};
inline constexpr std::chrono::seconds kFirstCycleReach{60};
// Reminded pairs are forgotten once their start lies this far behind.
inline constexpr std::chrono::seconds kRemindedKept{86'400};

// One upcoming event, whatever its calendar.
struct PendingEvent {
  std::string id;
  std::string title;
  std::vector<std::string> attendees;
  std::optional<std::string> meeting_link;
  std::string source;  // "google", "microsoft" or "apple"
  DateTimeUtc start{};
};

// The settings of one cycle: the lead in minutes (none while meeting reminders are off), and
// whether to remind while the main window is not showing.
struct ReminderConfig {
  std::optional<std::uint64_t> lead_minutes;
  bool show_when_closed = true;
};

// (start in whole seconds since 1970 UTC, lead minutes) of every reminder shown.
using RemindedSet = std::set<std::pair<std::int64_t, std::uint64_t>>;

// The platform a join link belongs to: case-sensitive containment of the services' lower-case
// domains; none without a link or for another service.
std::optional<MeetingPlatform> platform_of_link(const std::optional<std::string>& meeting_link);

// "{title} starts in {lead} minute(s)" and the message for the platform (or for none).
std::string banner_title(const std::string& title, std::uint64_t lead_minutes);
std::string banner_message(std::optional<MeetingPlatform> platform);

// Reads the notification settings through the notification settings store.
std::expected<ReminderConfig, std::string> load_reminder_config(shell::AppHandle& app);

// Whether the window labelled "main" is shown: false without one, true when the desktop cannot tell.
bool main_window_showing(shell::AppHandle& app);

// Forgets the pairs whose start lies a day or more before `cycle_time`.
void prune_reminded(RemindedSet& reminded, DateTimeUtc cycle_time);

// The events this cycle reminds, in the given order, each entered into `reminded`: its reminder
// time (start minus the lead) is not later than `cycle_time`, and later than the time of the
// previous active cycle (`previous_cycle`, reaching at most kMaxCatchUp back; kFirstCycleReach
// back without one), and its pair was not reminded yet.
std::vector<PendingEvent> due_events(const std::vector<PendingEvent>& events, DateTimeUtc cycle_time, std::optional<DateTimeUtc> previous_cycle,
                                     std::uint64_t lead_minutes, RemindedSet& reminded);

// Spawns the poll loop (first cycle a minute from now) and logs that it started.
void start(shell::AppHandle& app);

}  // namespace app_lib::calendar_reminder::poller
