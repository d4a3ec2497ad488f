// The notification record every producer builds and the manager decides on, read from JSON when a
// page hands one over. Plain values: built, handed over by value, dropped after showing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app_lib::notifications::types {

// What a notification is about. MeetingReminder carries its minutes, SystemError its text.
struct NotificationType {
  enum class Kind { RecordingPaused, RecordingResumed, TranscriptionComplete, MeetingReminder, SystemError, Test, OutcomeReady, ImportFinished };
  Kind kind = Kind::Test;
  std::uint64_t minutes = 0;  // MeetingReminder only
  std::string error;          // SystemError only

  static NotificationType of(Kind kind) { return NotificationType{kind, 0, {}}; }
  bool operator==(const NotificationType&) const = default;
};

enum class NotificationPriority { Low, Normal, High, Critical };

// Never, Seconds (with `seconds`) or Default.
struct NotificationTimeout {
  enum class Kind { Never, Seconds, Default };
  Kind kind = Kind::Default;
  std::uint64_t seconds = 0;
  bool operator==(const NotificationTimeout&) const = default;
};

enum class NotificationActionType { Button, Reply };

struct NotificationAction {
  std::string id;
  std::string title;
  NotificationActionType action_type = NotificationActionType::Button;
  bool operator==(const NotificationAction&) const = default;
};

struct Notification {
  std::optional<std::string> id;
  std::string title;
  std::string body;
  NotificationType notification_type;
  NotificationPriority priority = NotificationPriority::Normal;
  NotificationTimeout timeout;
  std::optional<std::string> icon;
  bool sound = true;
  std::vector<NotificationAction> actions;
  std::optional<std::string> subtitle;
  std::optional<std::string> action_type_id;
  std::map<std::string, std::string> extra;

  // Normal priority, the default timeout, a sound, and nothing else set.
  static Notification create(std::string title, std::string body, NotificationType type);

  // From an object keyed by the field names or an array of the fields in order (at least the
  // nine up to `actions`, at most twelve). Variants are case-sensitive names, or one-key objects
  // for those with a payload. The error is the reader's text ("missing field `actions`").
  static std::expected<Notification, std::string> from_json(const nlohmann::json& value);
  // As from_json, from JSON text in which a key given twice is refused.
  static std::expected<Notification, std::string> parse(std::string_view text);

  bool operator==(const Notification&) const = default;
};

// For the IPC argument reader; throws the reader's text as nlohmann's exception type.
void from_json(const nlohmann::json& j, Notification& value);

}  // namespace app_lib::notifications::types
