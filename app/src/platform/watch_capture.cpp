/*
 * Registers five watch commands with the command table and converts JSON to and from the types
 * they use. The conversions sit in the namespaces of their types because the JSON library finds
 * them by argument-dependent lookup. A value of the wrong shape ends in a JSON exception with id
 * 501, whereas a failed save comes back as an error string in std::expected. State is kept in the
 * database's key-value settings, reached through the pool of AppState.
 */
#include "platform/watch_capture.h"

#include <nlohmann/json.hpp>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "settings/kv.h"
#include "database/state.h"
#include "text/unicode.h"

namespace brisel_core::watch {

void to_json(nlohmann::json& out, const WatchSettings& settings) {
  out = nlohmann::json{{"uploadFromWatch", settings.upload_from_watch}, {"showReminders", settings.show_reminders}};
}

void from_json(const nlohmann::json& in, WatchSettings& settings) {
  // This throws, so the code after a failed check is not reached; `in`, the whole value, goes
  // along with the error.
  auto refuse = [&](const std::string& why) { throw nlohmann::json::other_error::create(501, why + ", expected struct WatchSettings", &in); };
  auto flag = [&](const nlohmann::json& value, const char* what) {
    if (!value.is_boolean()) refuse(std::string("invalid type for ") + what);
    return value.get<bool>();
  };
  if (in.is_object()) {
    // The presence check has to come first: operator[] on a const JSON object must not be used
    // with a missing key. Unknown extra keys are ignored.
    for (const char* key : {"uploadFromWatch", "showReminders"}) {
      if (!in.contains(key)) refuse(std::string("missing field `") + key + "`");
    }
    // Braces evaluate from left to right and the assignment comes last, so a bad flag throws
    // before `settings` is changed.
    settings = WatchSettings{flag(in["uploadFromWatch"], "`uploadFromWatch`"), flag(in["showReminders"], "`showReminders`")};
  } else if (in.is_array() && in.size() == 2) {
    // In the array form position decides: [true, false] turns uploading on and reminders off.
    settings = WatchSettings{flag(in[0], "element 0"), flag(in[1], "element 1")};
  } else {
    refuse("invalid type or length");
  }
}

}  // namespace brisel_core::watch

namespace app_lib::watch_capture {
namespace {

using brisel_core::watch::WatchSettings;
using Pool = ipc::State<state::AppState>;

// Shared by the readers of NextMeeting and CardPerson; a missing title reads "missing field
// `title`, expected struct NextMeeting".
[[noreturn]] void refuse(const nlohmann::json& in, const std::string& why, const char* expected) {
  throw nlohmann::json::other_error::create(501, why + ", expected " + expected, &in);
}

// `value` is what gets read; `in` is the enclosing value and serves only the error.
std::string text_of(const nlohmann::json& in, const nlohmann::json& value, const char* what, const char* expected) {
  if (!value.is_string()) refuse(in, std::string("invalid type for ") + what, expected);
  return value.get<std::string>();
}

WatchSettings get_watch_settings(Pool app_state) { return brisel_core::watch::load_settings(*app_state->pool()); }

// The second switch is tried only once the first is saved, and the first failure ends the command.
std::expected<WatchSettings, std::string> set_watch_settings(Pool app_state, WatchSettings settings) {
  auto pool = app_state->pool();
  // Booleans are stored as the text "true" or "false"; `label` is the wording the user sees in the
  // error.
  auto store = [&](const char* key, bool value, const char* label) -> std::expected<void, std::string> {
    auto saved = brisel_core::settings::kv::set_setting(*pool, key, value ? "true" : "false");
    if (!saved) return std::unexpected(std::string("Failed to save ") + label + ": " + saved.error().display());
    return {};
  };
  if (auto saved = store(brisel_core::watch::kUploadFromWatchKey, settings.upload_from_watch, "Upload from the watch"); !saved) {
    return std::unexpected(saved.error());
  }
  if (auto saved = store(brisel_core::watch::kShowRemindersKey, settings.show_reminders, "Meeting reminders on the watch"); !saved) {
    return std::unexpected(saved.error());
  }
  // The reply is read back from the database, so the caller gets the stored state and not an echo
  // of its request.
  return brisel_core::watch::load_settings(*pool);
}

// The last two parameters are unnamed because the body ignores them, but they remain arguments of
// the command under the names given in register_commands.
std::expected<void, std::string> watch_sync_state(Pool app_state, std::optional<std::string> announce_line, std::optional<NextMeeting>,
                                                  std::optional<bool>) {
  if (!announce_line) return {};
  // A blank line leaves the stored one: it is never cleared from here.
  const std::string_view line = brisel_core::text::trim_unicode_space(*announce_line);
  if (line.empty()) return {};
  // `line` is a view into `announce_line`, which this function holds by value, so it stays valid
  // for the call.
  if (auto saved = brisel_core::settings::kv::set_setting(*app_state->pool(), brisel_core::watch::kAnnounceLineKey, line); !saved) {
    return std::unexpected(saved.error().display());
  }
  return {};
}

// A fixed answer that needs no state: no flag is set and the queue is empty.
nlohmann::json watch_status() {
  return nlohmann::json{{"supported", false}, {"paired", false}, {"installed", false}, {"reachable", false}, {"queueCount", 0}, {"queueBytes", 0}};
}

void watch_consent_progress(std::string, std::vector<CardPerson>, std::optional<std::string>) {}

}  // namespace

void from_json(const nlohmann::json& in, NextMeeting& meeting) {
  constexpr const char* kExpected = "struct NextMeeting";
  // Integers and fractions both pass; as a double, whole milliseconds are exact up to 2^53.
  auto number = [&](const nlohmann::json& value) {
    if (!value.is_number()) refuse(in, "invalid type for `startMs`", kExpected);
    return value.get<double>();
  };
  if (in.is_object()) {
    for (const char* key : {"title", "startMs"}) {
      if (!in.contains(key)) refuse(in, std::string("missing field `") + key + "`", kExpected);
    }
    meeting.title = text_of(in, in["title"], "`title`", kExpected);
    meeting.start_ms = number(in["startMs"]);
    // `place` may be left out, which gives an empty string, but a null that is present is not a
    // string and is refused.
    meeting.place = in.contains("place") ? text_of(in, in["place"], "`place`", kExpected) : std::string();
  } else if (in.is_array() && (in.size() == 2 || in.size() == 3)) {
    // ["Standup", 1000] is accepted with an empty place; a third element, if there is one, must be
    // the place as a string.
    meeting.title = text_of(in, in[0], "element 0", kExpected);
    meeting.start_ms = number(in[1]);
    meeting.place = in.size() == 3 ? text_of(in, in[2], "element 2", kExpected) : std::string();
  } else {
    refuse(in, "invalid type or length", kExpected);
  }
}

void from_json(const nlohmann::json& in, CardPerson& person) {
  constexpr const char* kExpected = "struct CardPerson";
  auto flag = [&](const nlohmann::json& value) {
    if (!value.is_boolean()) refuse(in, "invalid type for `agreed`", kExpected);
    return value.get<bool>();
  };
  // Both keys are required here, and the array form takes exactly two elements, such as ["Guest",
  // true].
  if (in.is_object()) {
    for (const char* key : {"name", "agreed"}) {
      if (!in.contains(key)) refuse(in, std::string("missing field `") + key + "`", kExpected);
    }
    person.name = text_of(in, in["name"], "`name`", kExpected);
    person.agreed = flag(in["agreed"]);
  } else if (in.is_array() && in.size() == 2) {
    person.name = text_of(in, in[0], "element 0", kExpected);
    person.agreed = flag(in[1]);
  } else {
    refuse(in, "invalid type or length", kExpected);
  }
}

// The argument names follow the order of each handler's parameters after `app_state`, so a
// reordered parameter needs its name moved too.
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("get_watch_settings", Mode::Async, Area::Shell, get_watch_settings));
  table.add(ipc::command("set_watch_settings", Mode::Async, Area::Shell, set_watch_settings, "settings"));
  table.add(ipc::command("watch_sync_state", Mode::Async, Area::Shell, watch_sync_state, "announce_line", "next_meeting", "clear_next_meeting"));
  table.add(ipc::command("watch_status", Mode::Async, Area::Shell, watch_status));
  table.add(ipc::command("watch_consent_progress", Mode::Async, Area::Shell, watch_consent_progress, "request_id", "participants", "wording"));
}

}  // namespace app_lib::watch_capture
