// Stand-ins for the calls start-up and the first-launch commands make into areas this build does
// not have yet. Each keeps the name, the namespace and the shape of the real call, so the area's
// own implementation replaces it by defining the same function and deleting the stand-in here;
// until then each does the least that is true of an area that is not there.
#pragma once

#include <future>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recording_state.h"
#include "database/pool.h"
#include "shell/app_handle.h"

namespace app_lib {
// Starts the notification system (only called once onboarding is complete).
void start_notification_system_inner(shell::AppHandle& app);
}  // namespace app_lib


// Dictation and its status window.
namespace app_lib::dictation {
void init(shell::AppHandle& app);
}
namespace app_lib::dictation::hud {
void show_idle(shell::AppHandle& app);
void hide(shell::AppHandle& app);
void show_listening(shell::AppHandle& app);
void show_listening_handsfree(shell::AppHandle& app);
void show_transcribing(shell::AppHandle& app);
}
// The hot-key mechanism of dictation: without dictation there is no native listener to install.
namespace app_lib::dictation::native_hotkey {
struct BackendStatus {
  std::string backend;     // "native" or "fallback"
  std::string permission;  // "granted", "denied", "not_determined" or "not_applicable"
};
void to_json(nlohmann::json& out, const BackendStatus& status);
BackendStatus status();
BackendStatus retry(shell::AppHandle& app);
}  // namespace app_lib::dictation::native_hotkey

// Meeting detection and calendar reminders.
namespace app_lib::meeting_detector {
void start(shell::AppHandle& app);
void stop(shell::AppHandle& app);
}
namespace app_lib::calendar_reminder::poller {
void start(shell::AppHandle& app);
}

// The listeners that turn events into notifications.
namespace app_lib::notifications::events {
void listen(shell::AppHandle& app);
}

// Notification permission: always granted on this platform.
namespace app_lib::notifications::commands {
std::string notification_permission_state(shell::AppHandle& app);
}

// The follow-up after an outcome is stored (retention, automatic sends, the outcome-ready
// notification): this build has none of them, so there is nothing to do.
namespace app_lib::notifications::outcome_ready {
void handle_outcome_written(shell::AppHandle& app, std::shared_ptr<brisel_core::database::Pool> pool, std::string meeting_id);
}

// What the recording stop asks of areas not built yet.

// Usage analytics of a finished meeting; without an analytics client nothing is sent.
namespace app_lib::analytics {
struct MeetingEnded {
  std::string transcription_provider;
  std::string transcription_model;
  std::string summary_provider;
  std::string summary_model;
  std::optional<double> total_duration_seconds;
  double active_duration_seconds = 0.0;
  double pause_duration_seconds = 0.0;
  std::string microphone_device_type;
  std::string system_audio_device_type;
  std::uint64_t chunks_processed = 0;
  std::uint64_t transcript_segments_count = 0;
  bool had_fatal_error = false;
};
std::expected<void, std::string> track_meeting_ended(shell::AppHandle& app, const MeetingEnded& meeting);
}  // namespace app_lib::analytics

