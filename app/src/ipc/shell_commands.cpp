/*
 * Adapts functions of several areas to commands and registers them under the shell's area. Most
 * handlers only pass the application handle or an argument on; the model list first works out
 * which address to use, and the three console commands first work out the log file's path.
 * Failures travel back as text in std::expected, with the console commands adding what was being
 * attempted.
 */
#include "ipc/shell_commands.h"

#include <nlohmann/json.hpp>

#include "api/session_commands.h"
#include "console_utils/console_utils.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "notifications/commands.h"
#include "providers/openrouter.h"
#include "settings/kv.h"
#include "dictation/native_hotkey.h"
#include "database/state.h"
#include "platform/utils.h"

namespace app_lib::shell_commands {
namespace {

// The call must stay qualified: inside this namespace the bare name would mean this function and
// call itself without end.
std::string notification_permission_state(shell::AppHandle& app) { return notifications::commands::notification_permission_state(app); }

// The service's address: the setting when the database holds one, else the service's own.
std::expected<openrouter::OpenRouterConfig, std::string> openrouter_config(shell::AppHandle& app) {
  // A default-made config already carries the service's own address, so each early return below it
  // yields a usable value.
  openrouter::OpenRouterConfig config;
  auto state = app.state().get<state::AppState>();
  // Without the application state there is no database to ask, which counts as having no setting
  // and not as an error.
  if (!state) return config;
  auto url = brisel_core::settings::kv::get_setting(*state->pool(), openrouter::kBaseUrlSetting);
  if (url && !url->empty()) {
    if (!url->starts_with("https://") && !url->starts_with("http://")) {
      return std::unexpected(std::string("The OpenRouter address setting is not an http or https address"));
    }
    config.base_url = *url;
  }
  return config;
}

std::expected<std::vector<openrouter::OpenRouterModel>, std::string> get_openrouter_models(shell::AppHandle& app) {
  auto config = openrouter_config(app);
  // A refused address ends here, before any model list is requested.
  if (!config) return std::unexpected(config.error());
  return openrouter::get_openrouter_models(*config);
}

dictation::native_hotkey::BackendStatus retry_native_dictation_backend(shell::AppHandle& app) { return dictation::native_hotkey::retry(app); }

dictation::native_hotkey::BackendStatus get_dictation_backend_status() { return dictation::native_hotkey::status(); }

// Shared by the three console commands so that they all work on the same file. The error is passed
// on bare because each caller puts its own prefix in front.
std::expected<std::filesystem::path, std::string> log_file(shell::AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(data.error());
  return console_utils::console_utils::log_file(*data);
}

std::expected<std::string, std::string> toggle_console(shell::AppHandle& app) {
  auto log = log_file(app);
  if (!log) return std::unexpected("Failed to open console: " + log.error());
  return console_utils::console_utils::toggle_console(*log);
}

std::expected<std::string, std::string> hide_console(shell::AppHandle& app) {
  auto log = log_file(app);
  if (!log) return std::unexpected("Failed to close console: " + log.error());
  return console_utils::console_utils::hide_console(*log);
}

std::expected<std::string, std::string> show_console(shell::AppHandle& app) {
  auto log = log_file(app);
  if (!log) return std::unexpected("Failed to open console: " + log.error());
  return console_utils::console_utils::show_console(*log);
}

std::expected<void, std::string> open_system_settings(std::string preference_pane) { return utils::open_system_settings(preference_pane); }

}  // namespace

// Mode and area here must repeat what the name list says, or add() throws. The strings after a
// handler are the argument keys the command declares.
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  // The handler belongs to api::session_commands, but the command is listed under the shell's area
  // and so is declared with Area::Shell.
  table.add(ipc::command("recording_set_calendar_event", Mode::Sync, Area::Shell, api::session_commands::recording_set_calendar_event, "id", "source", "attendees"));
  table.add(ipc::command("notification_permission_state", Mode::Sync, Area::Shell, notification_permission_state));
  table.add(ipc::command("get_openrouter_models", Mode::Sync, Area::Shell, get_openrouter_models));
  table.add(ipc::command("retry_native_dictation_backend", Mode::Sync, Area::Shell, retry_native_dictation_backend));
  table.add(ipc::command("get_dictation_backend_status", Mode::Sync, Area::Shell, get_dictation_backend_status));
  table.add(ipc::command("toggle_console", Mode::Sync, Area::Shell, toggle_console));
  table.add(ipc::command("hide_console", Mode::Sync, Area::Shell, hide_console));
  table.add(ipc::command("show_console", Mode::Sync, Area::Shell, show_console));
  // The one Async command of this group: it runs on the blocking pool, so the main thread does not
  // wait for it.
  table.add(ipc::command("open_system_settings", Mode::Async, Area::Shell, open_system_settings, "preference_pane"));
}

}  // namespace app_lib::shell_commands
