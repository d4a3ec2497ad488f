// Stand-ins for the calls start-up and the first-launch commands make into areas this build does
// not have yet. Each keeps the name, the namespace and the shape of the real call, so the area's
// own implementation replaces it by defining the same function and deleting the stand-in here;
// until then each does the least that is true of an area that is not there.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "database/pool.h"
#include "shell/app_handle.h"

// The file-open inbox: nothing was ever taken in, so there is nothing to sweep.
namespace app_lib::import_inbox {
void sweep(shell::AppHandle& app);
}

// The cloud client's seams: the version is kept for when the client arrives.
namespace brisel_core::cloud::seams {
void set_client_version(std::string version);
std::string client_version();
}  // namespace brisel_core::cloud::seams

// The daily retention sweep.
namespace app_lib::retention {
void start_daily_sweep(shell::AppHandle& app);
}

// The application menu and the tray: a build without them reports that they are not there.
namespace app_lib::app_menu {
std::expected<void, std::string> install(shell::AppHandle& app);
}
namespace app_lib::tray {
std::expected<void, std::string> create_tray(shell::AppHandle& app);
}

// Onboarding's status; without a store of it, onboarding counts as not complete.
namespace app_lib::onboarding {
struct OnboardingStatus {
  bool completed = false;
};
std::expected<OnboardingStatus, std::string> load_onboarding_status(shell::AppHandle& app);
}  // namespace app_lib::onboarding

namespace app_lib {
// Starts the notification system (only called once onboarding is complete).
void start_notification_system_inner(shell::AppHandle& app);
}  // namespace app_lib

// The on-device model manager and its recommendation.
namespace app_lib::summary::summary_engine::commands {
void init_model_manager_at_startup(shell::AppHandle& app);
// The on-device model recommended for a machine with this much memory.
std::string recommended_summary_model(std::uint64_t total_memory_bytes);
// The recommendation for this machine; fails when its memory cannot be read.
std::expected<std::string, std::string> get_recommended_summary_model_for_current_system();
}  // namespace app_lib::summary::summary_engine::commands

// The hardware profile's graphics acceleration: this platform's detection finds none.
namespace app_lib::whisper_engine::hardware {
enum class GpuType { None, Metal, Cuda, Vulkan, OpenCL };
GpuType gpu_type();
}  // namespace app_lib::whisper_engine::hardware

// Speaker separation.
namespace app_lib::audio::diarization {
void prefetch_diarization_models(shell::AppHandle& app);
// Purges unnamed voices, reruns interrupted separations and rewrites interrupted outcomes.
void startup_recovery(shell::AppHandle& app, std::shared_ptr<brisel_core::database::Pool> pool, std::vector<std::string> interrupted);
}  // namespace app_lib::audio::diarization

// Webhook deliveries left pending by a previous run.
namespace app_lib::webhooks::commands {
void spawn_startup_resume(shell::AppHandle& app, std::shared_ptr<brisel_core::database::Pool> pool);
}

// Dictation and its status window.
namespace app_lib::dictation {
void init(shell::AppHandle& app);
}
namespace app_lib::dictation::hud {
void show_idle(shell::AppHandle& app);
}

// The application preferences, read with their defaults.
namespace app_lib::app_preferences {
struct AppPreferences {
  bool launch_at_startup = false;
  bool always_show_hud = true;
  bool show_in_dock = true;
  bool auto_add_to_dictionary = true;
  bool auto_detect_meetings = false;
};
AppPreferences load_app_preferences(shell::AppHandle& app);
void apply_show_in_dock(shell::AppHandle& app, bool show);
std::string load_theme_preference(shell::AppHandle& app);
void apply_window_theme(shell::AppHandle& app, const std::string& theme);
}  // namespace app_lib::app_preferences

// Meeting detection and calendar reminders.
namespace app_lib::meeting_detector {
void start(shell::AppHandle& app);
}
namespace app_lib::calendar_reminder::poller {
void start(shell::AppHandle& app);
}

// The listeners that turn events into notifications.
namespace app_lib::notifications::events {
void listen(shell::AppHandle& app);
}

// The follow-up after an outcome is stored (retention, automatic sends, the outcome-ready
// notification): this build has none of them, so there is nothing to do.
namespace app_lib::notifications::outcome_ready {
void handle_outcome_written(shell::AppHandle& app, std::shared_ptr<brisel_core::database::Pool> pool, std::string meeting_id);
}
