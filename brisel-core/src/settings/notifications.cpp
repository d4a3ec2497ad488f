/*
 * Turns notification settings into JSON and back, and works out a meeting reminder's lead time.
 * Text goes through parse to from_json, which opens a record over the value and hands the nested
 * preferences to read_preferences; the first failure stops the reading and its text is returned.
 * Fields are read by position, so the name lists given to RecordReader::open and the switch tables
 * beside them must stay in step. Writing goes the other way through as_json, whose assignment
 * order is the key order of the output.
 */
#include "settings/notifications.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "database/models/json_reader.h"

namespace brisel_core::settings::notifications {
namespace {

namespace json = database::models::json;
using json::ReadResult;
using json::RecordReader;

// The required fields come first: indices 0 to 5 must be present, while 6 and 7 may be missing. A
// new optional field therefore belongs at the end, with its name, its table entry and this count
// changed together.
constexpr std::size_t kPreferenceFields = 8;
constexpr std::size_t kRequiredPreferenceFields = 6;

// Parsed JSON text holds non-negative integers as unsigned, so 0 and 5 pass the first test. The
// unsigned test must come first, since is_number_integer is true for unsigned values too; -5 then
// gets the second error, and 5.5 or "5" the type error.
std::expected<std::uint64_t, std::string> read_minutes(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return std::unexpected("invalid value: " + json::describe(value) + ", expected u64");
  return std::unexpected(json::invalid_type(value, "u64"));
}

std::expected<NotificationPreferences, std::string> read_preferences(const nlohmann::json& value) {
  auto fields = RecordReader::open(value, "NotificationPreferences",
                                   {"show_recording_paused", "show_recording_resumed", "show_transcription_complete", "show_meeting_reminders",
                                    "show_system_errors", "meeting_reminder_minutes", "show_import_finished", "show_reminders_when_window_closed"},
                                   kRequiredPreferenceFields);
  if (!fields) return std::unexpected(fields.error());
  NotificationPreferences p;
  // Entry i points at the member for name i in the list above. Entry 5 is null because the minutes
  // are a list, not a switch, so the loop must branch on index 5 before it dereferences an entry.
  bool* switches[kPreferenceFields] = {&p.show_recording_paused, &p.show_recording_resumed, &p.show_transcription_complete, &p.show_meeting_reminders,
                                       &p.show_system_errors,    nullptr,                   &p.show_import_finished,          &p.show_reminders_when_window_closed};
  // Fields are read in order, so when several are bad the error returned is that of the lowest
  // index.
  for (std::size_t i = 0; i < kPreferenceFields; ++i) {
    ReadResult read = {};
    if (i == 5) {
      read = fields->list(i, true, p.meeting_reminder_minutes, read_minutes);
    } else if (i < kRequiredPreferenceFields) {
      read = fields->boolean(i, *switches[i]);
    } else {
      read = fields->optional_boolean(i, *switches[i]);
    }
    if (!read) return std::unexpected(read.error());
  }
  return p;
}

// The ordered JSON type keeps keys in the order they are assigned, so moving a line here changes
// the written file and the IPC text. A new field needs a line here as well as an entry in the
// reader, or it is lost on writing.
nlohmann::ordered_json as_json(const NotificationSettings& s) {
  const auto& p = s.notification_preferences;
  nlohmann::ordered_json preferences;
  preferences["show_recording_paused"] = p.show_recording_paused;
  preferences["show_recording_resumed"] = p.show_recording_resumed;
  preferences["show_transcription_complete"] = p.show_transcription_complete;
  preferences["show_meeting_reminders"] = p.show_meeting_reminders;
  preferences["show_system_errors"] = p.show_system_errors;
  preferences["meeting_reminder_minutes"] = p.meeting_reminder_minutes;
  preferences["show_import_finished"] = p.show_import_finished;
  preferences["show_reminders_when_window_closed"] = p.show_reminders_when_window_closed;
  nlohmann::ordered_json out;
  out["recording_notifications"] = s.recording_notifications;
  out["time_based_reminders"] = s.time_based_reminders;
  out["meeting_reminders"] = s.meeting_reminders;
  out["respect_do_not_disturb"] = s.respect_do_not_disturb;
  out["notification_sound"] = s.notification_sound;
  out["system_permission_granted"] = s.system_permission_granted;
  out["consent_given"] = s.consent_given;
  out["manual_dnd_mode"] = s.manual_dnd_mode;
  out["notification_preferences"] = std::move(preferences);
  return out;
}

}  // namespace

std::expected<NotificationSettings, std::string> NotificationSettings::from_json(const nlohmann::json& value) {
  auto fields = RecordReader::open(value, "NotificationSettings",
                                   {"recording_notifications", "time_based_reminders", "meeting_reminders", "respect_do_not_disturb",
                                    "notification_sound", "system_permission_granted", "consent_given", "manual_dnd_mode", "notification_preferences"},
                                   9);
  if (!fields) return std::unexpected(fields.error());
  NotificationSettings s;
  // Entries 0 to 7 match the first eight names given to open. The ninth name, index 8, is the
  // nested record and is read separately after the loop.
  bool* switches[] = {&s.recording_notifications, &s.time_based_reminders,      &s.meeting_reminders, &s.respect_do_not_disturb,
                      &s.notification_sound,      &s.system_permission_granted, &s.consent_given,     &s.manual_dnd_mode};
  for (std::size_t i = 0; i < std::size(switches); ++i) {
    if (auto read = fields->boolean(i, *switches[i]); !read) return std::unexpected(read.error());
  }
  // A null pointer here means the member is absent; a member of the wrong type is left for
  // read_preferences to refuse.
  const nlohmann::json* preferences = fields->find(8);
  if (!preferences) return std::unexpected(std::string("missing field `notification_preferences`"));
  auto read = read_preferences(*preferences);
  if (!read) return std::unexpected(read.error());
  s.notification_preferences = std::move(*read);
  return s;
}

std::expected<NotificationSettings, std::string> NotificationSettings::parse(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  return from_json(*value);
}

std::string NotificationSettings::to_json() const { return as_json(*this).dump(); }
std::string NotificationSettings::to_pretty_json() const { return as_json(*this).dump(2); }

// Minute counts other than 5, 10 and 15 are passed over rather than rounded. With {15, 10, 7} the
// lead goes from 15 to 10 and stays there, giving 10; with {30} or an empty list nothing is chosen
// and the result is 5.
std::optional<std::uint64_t> reminder_lead_minutes(const NotificationSettings& settings) {
  const auto& p = settings.notification_preferences;
  if (!p.show_meeting_reminders) return std::nullopt;
  std::optional<std::uint64_t> lead;
  for (const auto minutes : p.meeting_reminder_minutes) {
    if ((minutes == 5 || minutes == 10 || minutes == 15) && (!lead || minutes < *lead)) lead = minutes;
  }
  return lead.value_or(5);
}

// Goes through the compact text, so the value written follows the same field list as as_json. The
// plain JSON type sorts its keys, so the field order is not kept in j.
void to_json(nlohmann::json& j, const NotificationSettings& value) { j = nlohmann::json::parse(value.to_json()); }

// The target is assigned only after a full read, so it keeps its old value when reading fails. The
// dereference below relies on throw_read_error not returning.
void from_json(const nlohmann::json& j, NotificationSettings& value) {
  auto read = NotificationSettings::from_json(j);
  if (!read) json::throw_read_error(read.error());
  value = std::move(*read);
}

}  // namespace brisel_core::settings::notifications
