#include "setup_stubs.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include "audio/recording_preferences.h"
#include "log/log.h"
#include "shell/store.h"
#include "text/path_text.h"

namespace {

// One line per stand-in that is called, so a log shows which areas were skipped.
void absent(const char* target, const char* what) { brisel_core::log::debug(target, "{} is not part of this build", what); }

}  // namespace

namespace app_lib {
void start_notification_system_inner(shell::AppHandle&) { absent("app_lib", "The notification system"); }
}  // namespace app_lib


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

namespace app_lib::cloud {
bool should_start_after_save(brisel_core::database::Pool&, std::string_view) { return false; }
bool is_in_flight(std::string_view) { return false; }
std::expected<void, std::string> start_job_after_save(shell::AppHandle&, state::AppState&, std::string_view, const std::optional<std::string>&) {
  return std::unexpected(std::string("Brisel Cloud is not connected."));
}
}  // namespace app_lib::cloud


namespace app_lib::api::session_commands {
std::expected<nlohmann::json, std::string> api_write_outcome(shell::AppHandle&, state::AppState&, std::string, std::optional<std::string>) {
  return std::unexpected(std::string("Writing outcomes is not available in this version yet"));
}
}  // namespace app_lib::api::session_commands
