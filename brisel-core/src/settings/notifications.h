// The user's notification settings: the record, its defaults, its JSON form (the file
// "notifications.json" and the IPC answers carry the same keys in the same order), and how many
// minutes before a meeting its reminder is due. Loading and saving the file is the notifications
// area's; this record is what the file, the pages and every reader agree on.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel_core::settings::notifications {

// The per-kind switches.
struct NotificationPreferences {
  bool show_recording_paused = true;
  bool show_recording_resumed = true;
  bool show_transcription_complete = true;
  bool show_meeting_reminders = true;  // meeting reminders at all
  bool show_system_errors = true;
  std::vector<std::uint64_t> meeting_reminder_minutes{5};
  bool show_import_finished = true;
  bool show_reminders_when_window_closed = true;
};

struct NotificationSettings {
  bool recording_notifications = true;
  bool time_based_reminders = true;
  bool meeting_reminders = true;
  bool respect_do_not_disturb = true;
  bool notification_sound = true;
  bool system_permission_granted = false;  // the system's permission, as last learned
  bool consent_given = false;
  bool manual_dnd_mode = false;  // the user's own do-not-disturb switch
  NotificationPreferences notification_preferences;

  // Every key is required except the last two switches of the preferences, which read as true
  // when missing; unknown keys are ignored (and so dropped at the next write); a key given twice,
  // a value of another type, or a negative or fractional minute count fails, naming the key or
  // the type. Either record may also be an array of its values in field order. The error texts
  // follow the recording extras' ("missing field `consent_given`", ...).
  static std::expected<NotificationSettings, std::string> from_json(const nlohmann::json& value);
  // As from_json, from a file's text: the record must be the only value in it.
  static std::expected<NotificationSettings, std::string> parse(std::string_view text);

  // The compact form (IPC), and the form of the file: two spaces per level.
  std::string to_json() const;
  std::string to_pretty_json() const;
};

// How many minutes before a meeting its reminder is due: the smallest of the wanted minute
// counts that is exactly 5, 10 or 15, else 5; nothing while meeting reminders are switched off.
std::optional<std::uint64_t> reminder_lead_minutes(const NotificationSettings& settings);

// Conversions for IPC arguments and answers; reading throws nlohmann's exception type carrying
// the reader's text.
void to_json(nlohmann::json& j, const NotificationSettings& value);
void from_json(const nlohmann::json& j, NotificationSettings& value);

}  // namespace brisel_core::settings::notifications
