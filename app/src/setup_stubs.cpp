#include "setup_stubs.h"

#include <unistd.h>

#include <mutex>

#include "log/log.h"

namespace {

// One line per stand-in that is called, so a log shows which areas were skipped.
void absent(const char* target, const char* what) { brisel_core::log::debug(target, "{} is not part of this build", what); }

}  // namespace

namespace app_lib::import_inbox {
void sweep(shell::AppHandle&) { absent("app_lib::import_inbox", "The file-open inbox"); }
}  // namespace app_lib::import_inbox

namespace brisel_core::cloud::seams {
namespace {
std::mutex version_mutex;
std::string version;
}  // namespace
void set_client_version(std::string v) {
  std::lock_guard lock(version_mutex);
  version = std::move(v);
}
std::string client_version() {
  std::lock_guard lock(version_mutex);
  return version;
}
}  // namespace brisel_core::cloud::seams

namespace app_lib::retention {
void start_daily_sweep(shell::AppHandle&) { absent("app_lib::retention", "The daily retention sweep"); }
}  // namespace app_lib::retention

namespace app_lib::app_menu {
std::expected<void, std::string> install(shell::AppHandle&) {
  absent("app_lib::app_menu", "The application menu");
  return {};
}
}  // namespace app_lib::app_menu

namespace app_lib::tray {
std::expected<void, std::string> create_tray(shell::AppHandle&) {
  absent("app_lib::tray", "The tray icon");
  return {};
}
}  // namespace app_lib::tray

namespace app_lib::onboarding {
std::expected<OnboardingStatus, std::string> load_onboarding_status(shell::AppHandle&) { return OnboardingStatus{}; }
}  // namespace app_lib::onboarding

namespace app_lib {
void start_notification_system_inner(shell::AppHandle&) { absent("app_lib", "The notification system"); }
}  // namespace app_lib

namespace app_lib::summary::summary_engine::commands {
void init_model_manager_at_startup(shell::AppHandle&) { absent("app_lib::summary::summary_engine::commands", "The on-device model manager"); }

std::string recommended_summary_model(std::uint64_t total_memory_bytes) {
  // 14 GiB: the larger model needs about that much beside the rest of the program.
  return total_memory_bytes >= 15'032'385'536ULL ? "qwen3.5:4b" : "qwen3.5:2b";
}

std::expected<std::string, std::string> get_recommended_summary_model_for_current_system() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::unexpected(std::string("could not read the machine's memory size"));
  return recommended_summary_model(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size));
}
}  // namespace app_lib::summary::summary_engine::commands

namespace app_lib::whisper_engine::hardware {
GpuType gpu_type() { return GpuType::None; }
}  // namespace app_lib::whisper_engine::hardware

namespace app_lib::audio::diarization {
void prefetch_diarization_models(shell::AppHandle&) { absent("app_lib::audio::diarization", "Speaker separation"); }
void startup_recovery(shell::AppHandle&, std::shared_ptr<brisel_core::database::Pool>, std::vector<std::string> interrupted) {
  if (!interrupted.empty()) {
    brisel_core::log::info("app_lib::audio::diarization", "{} interrupted outcome(s) wait for the outcome pipeline", interrupted.size());
  }
  absent("app_lib::audio::diarization", "The start-up recovery of voices and outcomes");
}
}  // namespace app_lib::audio::diarization

namespace app_lib::webhooks::commands {
void spawn_startup_resume(shell::AppHandle&, std::shared_ptr<brisel_core::database::Pool>) {
  absent("app_lib::webhooks::commands", "The webhook delivery worker");
}
}  // namespace app_lib::webhooks::commands

namespace app_lib::dictation {
void init(shell::AppHandle&) { absent("app_lib::dictation", "Dictation"); }
}  // namespace app_lib::dictation

namespace app_lib::dictation::hud {
void show_idle(shell::AppHandle&) { absent("app_lib::dictation::hud", "The dictation status window"); }
}  // namespace app_lib::dictation::hud

namespace app_lib::app_preferences {
AppPreferences load_app_preferences(shell::AppHandle&) { return AppPreferences{}; }
void apply_show_in_dock(shell::AppHandle&, bool) { absent("app_lib::app_preferences", "The taskbar switch"); }
std::string load_theme_preference(shell::AppHandle&) { return "system"; }
void apply_window_theme(shell::AppHandle&, const std::string&) { absent("app_lib::app_preferences", "The window theme"); }
}  // namespace app_lib::app_preferences

namespace app_lib::meeting_detector {
void start(shell::AppHandle&) { absent("app_lib::meeting_detector", "The meeting detector"); }
}  // namespace app_lib::meeting_detector

namespace app_lib::calendar_reminder::poller {
void start(shell::AppHandle&) { absent("app_lib::calendar_reminder::poller", "The calendar reminder poller"); }
}  // namespace app_lib::calendar_reminder::poller

namespace app_lib::notifications::events {
void listen(shell::AppHandle&) { absent("app_lib::notifications::events", "The notification listeners"); }
}  // namespace app_lib::notifications::events

namespace app_lib::notifications::outcome_ready {
void handle_outcome_written(shell::AppHandle&, std::shared_ptr<brisel_core::database::Pool>, std::string) {}
}  // namespace app_lib::notifications::outcome_ready
