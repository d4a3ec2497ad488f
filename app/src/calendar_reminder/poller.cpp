/*
 * Repeats a cycle that reads calendar events and shows a banner for those whose reminder time has
 * just come. PollLoop arms a timer, runs one cycle on the blocking pool and arms the timer again,
 * so cycles never overlap and its fields need no lock. A cycle checks settings and window first,
 * then collect_events builds one list and due_events picks from it. The reminded pairs and the
 * time of the last active cycle carry over, so that a short delay loses no reminder and none is
 * repeated.
 */
#include "calendar_reminder/poller.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>

#include "calendar/commands.h"
#include "calendar/microsoft_commands.h"
#include "calendar/seams.h"
#include "database/repositories/calendar_event_link.h"
#include "calendar/eventkit.h"
#include "log/log.h"
#include "meeting_detector/notification.h"
#include "notifications/settings.h"
#include "secrets/secret_store.h"
#include "settings/notifications.h"
#include "database/state.h"
#include "sync/clock.h"
#include "text/quoted.h"

namespace app_lib::calendar_reminder::poller {
namespace {

constexpr auto kTarget = "app_lib::calendar_reminder::poller";

using brisel_core::database::repositories::recording_extras::CalendarEventLink;
using calendar::upcoming::UpcomingCalendarEvent;

// The join-link domains, lower case, in the order they are tested.
constexpr std::pair<std::string_view, MeetingPlatform> kLinkDomains[] = {
    {"zoom.us", MeetingPlatform::Zoom},
    {"meet.google.com", MeetingPlatform::GoogleMeet},
    {"teams.microsoft.com", MeetingPlatform::MicrosoftTeams},
    {"teams.live.com", MeetingPlatform::MicrosoftTeams},
};

// Rounds down to the second, so fractions never make two keys out of one start.
std::int64_t whole_seconds(DateTimeUtc time) {
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

PendingEvent from_provider(UpcomingCalendarEvent event) {
  return PendingEvent{std::move(event.id), std::move(event.summary), std::move(event.attendees), std::move(event.meeting_link),
                      std::move(event.source), event.start};
}

void append_provider(std::vector<PendingEvent>& out, std::expected<std::vector<UpcomingCalendarEvent>, std::string> events,
                     std::string_view failure) {
  if (!events) {
    brisel_core::log::warn(kTarget, "Calendar reminder poller: failed to fetch {} calendar events: {}", failure, events.error());
    return;
  }
  for (auto& event : *events) out.push_back(from_provider(std::move(event)));
}

// Google, then Microsoft, then the system calendar; a calendar that fails is left out.
std::vector<PendingEvent> collect_events(shell::AppHandle& app, state::AppState& state) {
  std::vector<PendingEvent> events;
  const auto seams = calendar::CalendarSeams::of(app);
  auto secrets = app.state().get<brisel_core::secrets::SecretStore>();
  const std::string no_secrets = "the secret store is not available";
  // Without a secret store both providers take the ordinary failure path, each with its own
  // warning, and the system calendar is still read.
  append_provider(events,
                  secrets ? calendar::commands::api_get_upcoming_calendar_events(*state.pool(), *secrets, kEventLimit, seams)
                          : std::unexpected(no_secrets),
                  "Google");
  append_provider(events,
                  secrets ? calendar::microsoft_commands::api_get_upcoming_microsoft_calendar_events(*state.pool(), *secrets, kEventLimit, seams)
                          : std::unexpected(no_secrets),
                  "Microsoft");
  auto apple = eventkit::upcoming(app, kEventLimit);
  if (!apple) {
    brisel_core::log::warn(kTarget, "Calendar reminder poller: failed to read Apple calendar events: {}", apple.error());
    return events;
  }
  for (auto& event : *apple) {
    // The system calendar gives its start as text, unlike the two providers. An event whose start
    // cannot be read has no reminder time and is skipped.
    auto start = brisel_core::database::parse_rfc3339(event.start);
    if (!start) continue;
    events.push_back(PendingEvent{std::move(event.id), std::move(event.summary), std::move(event.attendees), std::move(event.meeting_link),
                                  "apple", *start});
  }
  return events;
}

// Gives nothing when the id and source do not parse as a link; the banner is then shown without
// one. The link writes itself as text, which is parsed back into the JSON value handed to the
// banner.
std::optional<nlohmann::json> link_of(const PendingEvent& event) {
  auto link = CalendarEventLink::parse(event.id, event.source);
  if (!link) return std::nullopt;
  std::string text;
  link->with_attendees(event.attendees).write_json(text);
  return nlohmann::json::parse(text);
}

// One reminder's banner, on the blocking pool: its slot is its own and nothing watches it, so
// its recording is never stopped automatically.
void show_calendar_reminder(shell::AppHandle& app, const PendingEvent& event, std::uint64_t lead, std::optional<MeetingPlatform> platform) {
  const std::string title = banner_title(event.title, lead);
  brisel_core::log::info(kTarget, "Calendar reminder (macOS): {} min before an event", lead);
  auto shown = meeting_detector::notification::show_banner(app, title, banner_message(platform), event.title, link_of(event),
                                                           std::make_shared<meeting_detector::TrackingSlot>(), platform);
  if (!shown) brisel_core::log::warn(kTarget, "Calendar reminder poller: failed to show notification: {}", shown.error());
}

// The poll loop: a chain of timer steps, none of which holds a thread while it waits. The
// reminded set and the previous cycle's time belong to it alone.
class PollLoop : public std::enable_shared_from_this<PollLoop> {
 public:
  explicit PollLoop(shell::AppHandle& app) : app_(app), link_(app.link()), clock_(app.state().get<brisel_core::sync::Clock>()) {
    if (!clock_) clock_ = brisel_core::sync::system_clock();
  }

  // The timer's callback holds a shared pointer to the loop, which keeps it alive between steps.
  // shared_from_this needs the loop to be owned by a shared_ptr already, as start arranges.
  void schedule() {
    // Each step runs through the application's link, so a step that falls due once the
    // application has ended is let go; `app_` is used only within one.
    clock_->after(kCycleInterval, [self = shared_from_this()] { self->link_.spawn_blocking([self](shell::AppHandle&) { self->step(); }); });
  }

 private:
  // An exception that escaped the cycle would skip schedule and end the chain, so it is logged
  // here. The wait begins only after the cycle: one that takes 5 seconds puts the next about 65
  // seconds after its own start.
  void step() {
    try {
      cycle();
    } catch (const std::exception& e) {
      brisel_core::log::warn(kTarget, "Calendar reminder poller: cycle failed: {}", e.what());
    }
    schedule();
  }

  // An early return or an exception leaves previous_cycle_ as it was, so the next active cycle
  // still reaches back over the skipped time, up to kMaxCatchUp.
  void cycle() {
    auto state = app_.state().get<state::AppState>();
    if (!state) return;
    auto config = load_reminder_config(app_);
    if (!config) {
      brisel_core::log::warn(kTarget, "Calendar reminder poller: failed to load notification settings, skipping cycle");
      return;
    }
    if (!config->lead_minutes) return;
    if (!config->show_when_closed && !main_window_showing(app_)) return;
    // Taken before the calendars are read. A reminder that falls due during a slow read is later
    // than this time and is left to the next cycle, which reaches back for it.
    const DateTimeUtc cycle_time = std::chrono::time_point_cast<DateTimeUtc::duration>(clock_->wall_now());
    prune_reminded(reminded_, cycle_time);
    const auto events = collect_events(app_, *state);
    const std::uint64_t lead = *config->lead_minutes;
    for (auto& event : due_events(events, cycle_time, previous_cycle_, lead, reminded_)) {
      link_.spawn_blocking([event = std::move(event), lead](shell::AppHandle& app) {
        show_calendar_reminder(app, event, lead, platform_of_link(event.meeting_link));
      });
    }
    previous_cycle_ = cycle_time;
  }

  shell::AppHandle& app_;
  const shell::AppLink link_;
  std::shared_ptr<brisel_core::sync::Clock> clock_;
  RemindedSet reminded_;
  std::optional<DateTimeUtc> previous_cycle_;
};

}  // namespace

std::optional<MeetingPlatform> platform_of_link(const std::optional<std::string>& meeting_link) {
  if (!meeting_link) return std::nullopt;
  for (const auto& [domain, platform] : kLinkDomains) {
    if (meeting_link->find(domain) != std::string::npos) return platform;
  }
  return std::nullopt;
}

std::string banner_title(const std::string& title, std::uint64_t lead_minutes) {
  // "Standup" with a lead of 1 gives "Standup starts in 1 minute"; a lead of 10, or of 0, takes
  // the plural.
  return title + " starts in " + std::to_string(lead_minutes) + " minute" + (lead_minutes == 1 ? "" : "s");
}

std::string banner_message(std::optional<MeetingPlatform> platform) {
  if (!platform) return "No link on the invite, so record the room from here.";
  return std::string(meeting_detector::display_name(*platform)) + " call. Record from here.";
}

// Creates the manager and loads the settings anew at each call. Either failure is returned as an
// error, on which the cycle is skipped rather than run with defaults.
std::expected<ReminderConfig, std::string> load_reminder_config(shell::AppHandle& app) {
  auto manager = notifications::settings::ConsentManager::create(app);
  if (!manager) return std::unexpected(manager.error());
  auto settings = manager->load_settings();
  if (!settings) return std::unexpected(settings.error());
  return ReminderConfig{brisel_core::settings::notifications::reminder_lead_minutes(*settings),
                        settings->notification_preferences.show_reminders_when_window_closed};
}

bool main_window_showing(shell::AppHandle& app) {
  if (!app.has_window("main")) return false;
  auto visible = app.is_window_visible("main");
  // In doubt the window counts as showing, so the cycle goes on to its reminders.
  return visible ? *visible : true;
}

// A forgotten pair cannot come due again while the clock runs forward: its start is a day back,
// and due_events reaches back two minutes at most.
void prune_reminded(RemindedSet& reminded, DateTimeUtc cycle_time) {
  const std::int64_t now = whole_seconds(cycle_time);
  std::erase_if(reminded, [&](const auto& pair) { return pair.first <= now - kRemindedKept.count(); });
}

std::vector<PendingEvent> due_events(const std::vector<PendingEvent>& events, DateTimeUtc cycle_time, std::optional<DateTimeUtc> previous_cycle,
                                     std::uint64_t lead_minutes, RemindedSet& reminded) {
  // Reminder times up to this one were due in an earlier cycle. A late or skipped cycle leaves
  // a gap behind the usual minute, which this cycle covers, up to its limit.
  DateTimeUtc covered = cycle_time - kFirstCycleReach;
  // With the previous cycle at 09:54:18 and this one at 09:55:20, reminder times after 09:54:18
  // are open. Had the previous one been at 09:40:00, only those after 09:53:20 would be.
  if (previous_cycle) covered = std::max(*previous_cycle, cycle_time - kMaxCatchUp);
  std::vector<PendingEvent> due;
  for (const auto& event : events) {
    const DateTimeUtc reminder_time = event.start - std::chrono::minutes(lead_minutes);
    if (reminder_time > cycle_time) continue;
    if (reminder_time <= covered) continue;
    // Must follow the two time tests, since an event entered before it is due would be refused
    // once it is. The pair holds no event id, so events starting in the same second share one
    // reminder, that of the first in the list. A changed lead makes a new pair.
    if (!reminded.insert({whole_seconds(event.start), lead_minutes}).second) continue;
    due.push_back(event);
  }
  return due;
}

void start(shell::AppHandle& app) {
  std::make_shared<PollLoop>(app)->schedule();
  brisel_core::log::info(kTarget, "✅ Calendar reminder poller started");
}

}  // namespace app_lib::calendar_reminder::poller
