/*
 * Decides whether a notification may reach the operating system and keeps the stored settings and
 * an in-memory copy of them in step. A notification goes through initialisation if that has not
 * run, then through the gate, which reads only the copy, and then to the bridge. Setters take the
 * opposite direction: the file is written under one mutex, and the copy is changed under another
 * once the write has succeeded. Initialisation has a third lock of its own, so asking whether it
 * is done does not touch the settings.
 */
#include "notifications/manager.h"

#include <nlohmann/json.hpp>

#include "log/log.h"

namespace app_lib::notifications::manager {
namespace {

constexpr auto kTarget = "app_lib::notifications::manager";
constexpr std::uint64_t kMaxReminderMinutes = 1440;

using types::Notification;
using Kind = types::NotificationType::Kind;

// Whether the user's do-not-disturb holds, on one view of the settings. The system's own state is
// not read on this platform, so respect_do_not_disturb alone never holds anything back.
bool dnd_active(const NotificationSettings& s) { return s.manual_dnd_mode; }

// Outcome notifications share the transcription-complete switch, so turning that off silences both
// kinds. Test has no switch and passes.
bool kind_switch(const NotificationSettings& s, Kind kind) {
  const auto& p = s.notification_preferences;
  switch (kind) {
    case Kind::RecordingPaused: return p.show_recording_paused;
    case Kind::RecordingResumed: return p.show_recording_resumed;
    case Kind::TranscriptionComplete: return p.show_transcription_complete;
    case Kind::MeetingReminder: return p.show_meeting_reminders;
    case Kind::SystemError: return p.show_system_errors;
    case Kind::Test: return true;
    case Kind::OutcomeReady: return p.show_transcription_complete;
    case Kind::ImportFinished: return p.show_import_finished;
  }
  // Reached only by a kind without a case above. It is held back, so a new kind stays silent until
  // it gets its own case.
  return false;
}

}  // namespace

void to_json(nlohmann::json& j, const NotificationStats& s) {
  j = nlohmann::ordered_json{{"consent_given", s.consent_given},
                             {"system_permission_granted", s.system_permission_granted},
                             {"manual_dnd_active", s.manual_dnd_active},
                             {"system_dnd_active", s.system_dnd_active},
                             {"meeting_reminders_enabled", s.meeting_reminders_enabled}};
}

// The settings are read before the store is moved into the manager, since the moved-from store
// must not be used afterwards. The constructor is private, which rules out std::make_shared and is
// why new is used here.
std::expected<std::shared_ptr<NotificationManager>, std::string> NotificationManager::create(shell::AppHandle& app) {
  auto store = settings::ConsentManager::create(app);
  if (!store) return std::unexpected(store.error());
  NotificationSettings copy = store->get_settings_with_migration().value_or(NotificationSettings{});
  std::shared_ptr<NotificationManager> manager(new NotificationManager(app, std::move(*store), std::move(copy)));
  brisel_core::log::info(kTarget, "NotificationManager created successfully");
  return manager;
}

// The exclusive lock is held across the permission request and the file write, so callers of
// is_initialized wait until the outcome is known.
std::expected<void, std::string> NotificationManager::initialize() {
  std::unique_lock init(initialized_mutex_);
  if (initialized_) return {};
  brisel_core::log::info(kTarget, "Initializing notification system...");
  if (!store_.has_consent()) brisel_core::log::info(kTarget, "First launch detected, notification consent will be requested by UI");
  const auto stored = store_.load_settings();
  // A file that cannot be loaded counts as no grant, so the bridge is asked again.
  const bool granted_before = stored && stored->system_permission_granted;
  if (!granted_before) {
    // A request that fails is only logged and initialisation still completes. A refusal is an
    // answer and is recorded as false.
    if (auto answer = bridge_.request_permission(); !answer) {
      brisel_core::log::error(kTarget, "Failed to request notification permission: {}", answer.error());
    } else {
      std::lock_guard file(file_mutex_);
      // Returning here leaves initialized_ false, so the next show_notification tries the whole
      // initialisation again.
      if (auto stored = store_.set_system_permission(*answer); !stored) return stored;
      if (*answer) {
        brisel_core::log::info(kTarget, "System notification permission granted");
      } else {
        brisel_core::log::warn(kTarget, "System notification permission was not granted");
      }
    }
  }
  initialized_ = true;
  brisel_core::log::info(kTarget, "Notification system initialized successfully");
  return {};
}

bool NotificationManager::is_initialized() const {
  std::shared_lock lock(initialized_mutex_);
  return initialized_;
}

std::expected<void, std::string> NotificationManager::show_notification(Notification notification) {
  if (!is_initialized()) {
    // is_initialized has released its shared lock by now. That matters because std::shared_mutex
    // is not recursive and initialize takes the same mutex exclusively.
    if (auto ready = initialize(); !ready) return ready;
  }
  if (!should_show_notification(notification)) {
    brisel_core::log::info(kTarget, "Skipping a notification due to settings");
    return {};
  }
  brisel_core::log::info(kTarget, "Showing a notification");
  return bridge_.show_notification(std::move(notification));
}

// Consent and permission come first and bind every priority. Critical passes do-not-disturb only:
// a Critical SystemError is shown in manual do-not-disturb, but not when show_system_errors is
// off.
bool NotificationManager::should_show_notification(const Notification& notification) const {
  std::shared_lock lock(settings_mutex_);
  const NotificationSettings& s = settings_;
  if (!s.consent_given || !s.system_permission_granted) return false;
  if (dnd_active(s) && notification.priority != types::NotificationPriority::Critical) return false;
  return kind_switch(s, notification.notification_type.kind);
}

bool NotificationManager::is_dnd_active() const {
  std::shared_lock lock(settings_mutex_);
  return dnd_active(settings_);
}

std::expected<void, std::string> NotificationManager::set_consent(bool value) {
  {
    // The inner scope releases the file mutex before the settings lock is taken, so readers of the
    // copy never wait for the disk write.
    std::lock_guard file(file_mutex_);
    if (auto saved = store_.set_consent(value); !saved) return saved;
  }
  std::unique_lock lock(settings_mutex_);
  settings_.consent_given = value;
  brisel_core::log::info(kTarget, "User consent set to: {}", value);
  return {};
}

std::expected<void, std::string> NotificationManager::set_manual_dnd(bool value) {
  {
    std::lock_guard file(file_mutex_);
    if (auto saved = store_.set_manual_dnd_mode(value); !saved) return saved;
  }
  std::unique_lock lock(settings_mutex_);
  settings_.manual_dnd_mode = value;
  brisel_core::log::info(kTarget, "Manual DND mode set to: {}", value);
  return {};
}

// The bridge is asked with no lock held. An error from it, or from the write, leaves the copy as
// it was; a refusal is a successful result holding false.
std::expected<bool, std::string> NotificationManager::request_permission() {
  auto answer = bridge_.request_permission();
  if (!answer) return answer;
  {
    std::lock_guard file(file_mutex_);
    if (auto saved = store_.set_system_permission(*answer); !saved) return std::unexpected(saved.error());
  }
  std::unique_lock lock(settings_mutex_);
  settings_.system_permission_granted = *answer;
  return answer;
}

std::expected<void, std::string> NotificationManager::update_settings(const NotificationSettings& settings) {
  brisel_core::log::info(kTarget, "📝 Updating notification settings");
  for (std::uint64_t minutes : settings.notification_preferences.meeting_reminder_minutes) {
    // Checked before anything is written, so one bad entry rejects the whole record: 1440 passes,
    // 1441 does not, and an empty list is accepted.
    if (minutes > kMaxReminderMinutes) return std::unexpected(std::string("Meeting reminder cannot be more than 24 hours (1440 minutes)"));
  }
  {
    std::lock_guard file(file_mutex_);
    if (auto saved = store_.save_settings(settings); !saved) return saved;
  }
  brisel_core::log::info(kTarget, "💾 Settings saved to disk");
  {
    std::unique_lock lock(settings_mutex_);
    // Consent, permission and do-not-disturb are replaced along with the preferences, so a caller
    // must pass a complete record. One built from defaults would withdraw consent.
    settings_ = settings;
  }
  brisel_core::log::info(kTarget, "✅ Notification settings updated successfully");
  return {};
}

NotificationSettings NotificationManager::get_settings() const {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

// One shared lock covers all the fields, so the answer describes a single moment and never mixes
// two updates.
NotificationStats NotificationManager::get_stats() const {
  std::shared_lock lock(settings_mutex_);
  return NotificationStats{
      .consent_given = settings_.consent_given,
      .system_permission_granted = settings_.system_permission_granted,
      .manual_dnd_active = settings_.manual_dnd_mode,
      .system_dnd_active = false,
      .meeting_reminders_enabled = settings_.notification_preferences.show_meeting_reminders,
  };
}

// Skipping the gate means this shows even without consent or during do-not-disturb, so a success
// says nothing about whether ordinary notifications would pass.
std::expected<void, std::string> NotificationManager::show_test_notification() {
  Notification test = Notification::create("Brisel", "This is a test notification to verify the system is working correctly",
                                           types::NotificationType::of(Kind::Test));
  test.priority = types::NotificationPriority::Normal;
  test.timeout = types::NotificationTimeout{types::NotificationTimeout::Kind::Seconds, 5};
  return bridge_.show_notification(std::move(test));
}

}  // namespace app_lib::notifications::manager
