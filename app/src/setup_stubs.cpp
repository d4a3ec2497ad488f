#include "setup_stubs.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include "audio/recording_preferences.h"
#include "dictation/commands.h"
#include "log/log.h"
#include "shell/store.h"
#include "text/path_text.h"
#include "transcript_language_preferences.h"

namespace {

// One line per stand-in that is called, so a log shows which areas were skipped.
void absent(const char* target, const char* what) { brisel_core::log::debug(target, "{} is not part of this build", what); }

}  // namespace

namespace app_lib {
void start_notification_system_inner(shell::AppHandle&) { absent("app_lib", "The notification system"); }
}  // namespace app_lib


namespace app_lib::dictation {
// The hot keys are not part of this build; the dictation language is seeded all the same, so the
// status window's commands see the transcript default.
void init(shell::AppHandle& app) {
  commands::seed_dictation_language(transcript_language_preferences::load_transcript_language_preferences(app).default_language);
  absent("app_lib::dictation", "The dictation hot keys");
}
}  // namespace app_lib::dictation

namespace app_lib::dictation::hud {
// Each names its call, so a log shows which state the window would have taken.
void show_idle(shell::AppHandle&) { absent("app_lib::dictation::hud", "The dictation status window (show_idle)"); }
void hide(shell::AppHandle&) { absent("app_lib::dictation::hud", "The dictation status window (hide)"); }
void show_listening(shell::AppHandle&) { absent("app_lib::dictation::hud", "The dictation status window (show_listening)"); }
void show_listening_handsfree(shell::AppHandle&) {
  absent("app_lib::dictation::hud", "The dictation status window (show_listening_handsfree)");
}
void show_transcribing(shell::AppHandle&) { absent("app_lib::dictation::hud", "The dictation status window (show_transcribing)"); }
}  // namespace app_lib::dictation::hud

namespace app_lib::dictation::native_hotkey {
void to_json(nlohmann::json& out, const BackendStatus& status) {
  out = nlohmann::json{{"backend", status.backend}, {"permission", status.permission}};
}
BackendStatus status() { return BackendStatus{"fallback", "not_applicable"}; }
BackendStatus retry(shell::AppHandle&) {
  absent("app_lib::dictation::native_hotkey", "The native hot-key listener");
  return status();
}
}  // namespace app_lib::dictation::native_hotkey

namespace app_lib::meeting_detector {
void start(shell::AppHandle&) { absent("app_lib::meeting_detector", "The meeting detector"); }
void stop(shell::AppHandle&) {}
}  // namespace app_lib::meeting_detector

namespace app_lib::calendar_reminder::poller {
void start(shell::AppHandle&) { absent("app_lib::calendar_reminder::poller", "The calendar reminder poller"); }
}  // namespace app_lib::calendar_reminder::poller

namespace app_lib::notifications::events {
void listen(shell::AppHandle&) { absent("app_lib::notifications::events", "The notification listeners"); }
}  // namespace app_lib::notifications::events

namespace app_lib::notifications::commands {
std::string notification_permission_state(shell::AppHandle&) { return "granted"; }
}  // namespace app_lib::notifications::commands

namespace app_lib::notifications::outcome_ready {
void handle_outcome_written(shell::AppHandle&, std::shared_ptr<brisel_core::database::Pool>, std::string) {}
}  // namespace app_lib::notifications::outcome_ready


namespace app_lib::analytics {
std::expected<void, std::string> track_meeting_ended(shell::AppHandle&, const MeetingEnded&) {
  return std::unexpected(std::string("Analytics client not initialized"));
}
}  // namespace app_lib::analytics


