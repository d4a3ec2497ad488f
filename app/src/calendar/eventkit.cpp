// On Linux this is a stand-in: the macOS calendar store has no counterpart here, so these commands
// find access "denied" and no calendars.

#include "calendar/eventkit.h"

#include <nlohmann/json.hpp>

#include "preferences/app_preferences.h"
#include "calendar/seams.h"
#include "database/date_time.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "shell/store.h"

namespace app_lib::eventkit {
namespace {

using nlohmann::json;

constexpr auto kEnabledKey = "apple_calendar_enabled";
constexpr auto kOverridesKey = "apple_calendar_overrides";
constexpr std::chrono::seconds kLookAhead{1'209'600};  // 14 days
// Applied inside upcoming, so it holds for the command and the reminder poller alike: a limit of
// 500 becomes 200.
constexpr std::size_t kMaxLimit = 200;
// Only the command falls back to this; other callers of upcoming have to give a limit.
constexpr std::size_t kDefaultLimit = 3;

// This desktop has no system calendar that a user can allow: the pages hide it when this is false.
constexpr bool kSupported = false;

// A failure here means different things to the callers: the functions that write return the error
// text, enabled takes the switch as on, and overrides reports no choices.
std::expected<std::shared_ptr<shell::Store>, std::string> open_store(shell::AppHandle& app) {
  auto stores = app.state().get<shell::Stores>();
  if (!stores) return std::unexpected(std::string("the key-value store is not available"));
  return stores->open(app_preferences::kStoreFile);
}

// Each key is present in the result, with null for a missing link or location, so the pages can
// rely on one shape. AppleEvent has no link to the calendar entry, hence the fixed null.
json event_json(const AppleEvent& e) {
  return json{{"id", e.id},
              {"source", "apple"},
              {"summary", e.summary},
              {"start", e.start},
              {"end", e.end},
              {"calendar_link", nullptr},
              {"meeting_link", e.meeting_link ? json(*e.meeting_link) : json(nullptr)},
              {"location", e.location ? json(*e.location) : json(nullptr)},
              {"attendees", e.attendees}};
}

json eventkit_status(shell::AppHandle& app) { return answer(app, eventkit_mac::status()); }

// A refusal is not an error: the answer then carries the state, and the stored switch stays as it
// was. With "denied", neither the prompt nor the write below is reached. The error result is left
// for a switch that could not be saved.
std::expected<json, std::string> eventkit_connect(shell::AppHandle& app) {
  std::string state = eventkit_mac::status();
  // Only a user who was never asked sees the prompt; any other status is taken as it is.
  if (state == "not_determined") state = eventkit_mac::request_access();
  if (state == "authorized") {
    if (auto saved = set_enabled(app, true); !saved) return std::unexpected(saved.error());
  }
  return answer(app, state);
}

// The permission granted in the system and the per-calendar choices stay.
std::expected<void, std::string> eventkit_disconnect(shell::AppHandle& app) { return set_enabled(app, false); }

json eventkit_calendars(shell::AppHandle& app) {
  const auto list = eventkit_mac::calendars();
  // Read once before the loop, so that all rows reflect the same set of choices. "included" is the
  // effective result, not the stored entry: a "birthday" calendar without an entry gives false,
  // and with a stored true it gives true.
  const auto chosen = overrides(app);
  json out = json::array();
  for (const auto& c : list) {
    out.push_back(json{{"id", c.id},
                       {"title", c.title},
                       {"sourceTitle", c.source_title},
                       {"kind", c.kind},
                       {"allowsWrites", c.allows_writes},
                       {"included", eventkit_mac::is_included(c, chosen)}});
  }
  return out;
}

std::expected<void, std::string> eventkit_set_calendar_included(shell::AppHandle& app, std::string id, bool included) {
  auto store = open_store(app);
  if (!store) return std::unexpected(store.error());
  // Entries of other value kinds are kept as they are; only this one is replaced.
  auto current = (*store)->get(kOverridesKey);
  // The store holds all choices under one key, so the whole object is read, changed and written
  // back. With {"a": true, "b": 3}, setting "a" to false stores {"a": false, "b": 3}. A missing
  // value, or one that is not an object, is replaced by a new object.
  json object = current && current->is_object() ? *current : json::object();
  object[id] = included;
  return (*store)->set(kOverridesKey, std::move(object));
}

std::expected<json, std::string> eventkit_upcoming_events(shell::AppHandle& app, std::optional<std::size_t> limit) {
  // Only a missing limit becomes 3; an explicit 0 is passed on as 0.
  auto events = upcoming(app, limit.value_or(kDefaultLimit));
  if (!events) return std::unexpected(events.error());
  json out = json::array();
  for (const auto& e : *events) out.push_back(event_json(e));
  return out;
}

// Accepted and discarded: nothing keeps a reminder configuration.
void eventkit_set_reminder_config(std::optional<json> /*config*/) {}

// Null stands for no pending action, in keeping with the discarded configuration above.
json eventkit_take_pending_reminder_action() { return nullptr; }

}  // namespace

bool enabled(shell::AppHandle& app) {
  auto store = open_store(app);
  if (!store) return true;
  auto value = (*store)->get(kEnabledKey);
  // Only a stored boolean false turns the switch off; the text "false" or the number 0 leaves it
  // on.
  return !(value && value->is_boolean() && !value->get<bool>());
}

std::expected<void, std::string> set_enabled(shell::AppHandle& app, bool on) {
  auto store = open_store(app);
  if (!store) return std::unexpected(store.error());
  return (*store)->set(kEnabledKey, on);
}

eventkit_mac::Overrides overrides(shell::AppHandle& app) {
  eventkit_mac::Overrides out;
  auto store = open_store(app);
  if (!store) return out;
  auto value = (*store)->get(kOverridesKey);
  if (!value || !value->is_object()) return out;
  // Entries that are not booleans are left out of the map, so is_included judges those calendars
  // by their kind, just as it does for all of them when this map is empty.
  for (const auto& [id, included] : value->items()) {
    if (included.is_boolean()) out[id] = included.get<bool>();
  }
  return out;
}

// The state is passed in so that eventkit_connect can report the outcome of its request. The
// switch is read from the store at this point, so a change has to be saved before this call to
// show in the answer.
json answer(shell::AppHandle& app, const std::string& state) {
  return json{{"supported", kSupported}, {"state", state}, {"enabled", enabled(app)}};
}

std::expected<std::vector<AppleEvent>, std::string> upcoming(shell::AppHandle& app, std::size_t limit) {
  std::vector<AppleEvent> out;
  if (!enabled(app)) return out;
  // One reading of the clock serves both the window and the check for ended events below, so the
  // two cannot disagree.
  const auto now = calendar::CalendarSeams::of(app).clock_or_system().wall_now();
  const auto window_end = now + kLookAhead;
  const auto chosen = overrides(app);
  auto ms = [](auto t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); };
  // The limit is applied here, before the loop drops events that have ended, so the result can
  // hold fewer events than asked for.
  const auto found = eventkit_mac::events(ms(now), ms(window_end), std::min(limit, kMaxLimit), chosen);
  for (const auto& e : found) {
    // An end that does not read as a time keeps the event; one at or before now drops it.
    if (auto end = brisel_core::database::parse_rfc3339(e.end); end && *end <= now) continue;
    // The fields are filled by position, and AppleEvent has the meeting link before the location,
    // while MacEvent has them the other way round. Both are optional strings, so swapping them
    // would still compile.
    out.push_back(AppleEvent{e.id, e.title, e.start, e.end, e.attendees, e.meeting_link, e.location});
  }
  return out;
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("eventkit_status", Mode::Async, Area::Calendar, eventkit_status));
  table.add(ipc::command("eventkit_connect", Mode::Async, Area::Calendar, eventkit_connect));
  table.add(ipc::command("eventkit_disconnect", Mode::Async, Area::Calendar, eventkit_disconnect));
  table.add(ipc::command("eventkit_calendars", Mode::Async, Area::Calendar, eventkit_calendars));
  // The names stand in the order of the handler's parameters after the app handle: first the
  // calendar's identifier, then the choice.
  table.add(ipc::command("eventkit_set_calendar_included", Mode::Async, Area::Calendar, eventkit_set_calendar_included, "id",
                         "included"));
  table.add(ipc::command("eventkit_upcoming_events", Mode::Async, Area::Calendar, eventkit_upcoming_events, "limit"));
  table.add(ipc::command("eventkit_set_reminder_config", Mode::Async, Area::Calendar, eventkit_set_reminder_config, "config"));
  table.add(
      ipc::command("eventkit_take_pending_reminder_action", Mode::Async, Area::Calendar, eventkit_take_pending_reminder_action));
}

}  // namespace app_lib::eventkit
