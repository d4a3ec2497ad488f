/*
 * Keeps a single on/off preference in the application's key-value store and offers it to the
 * pages, together with a command that deletes the stored voice prints. The switch and the deletion
 * are independent here: turning the switch off deletes nothing, and deleting leaves the switch as
 * it was.
 */
#include "voice_privacy/voice_privacy.h"

#include <nlohmann/json.hpp>

#include "preferences/app_preferences.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "settings/voices.h"
#include "shell/store.h"
#include "database/state.h"

namespace app_lib::voice_privacy {
namespace {

constexpr auto kKey = "remember_voices";

// Both "no store service registered" and the failures of the open itself reach the caller as an
// error text; reading treats them as on, writing reports them.
std::expected<std::shared_ptr<shell::Store>, std::string> open_store(shell::AppHandle& app) {
  auto stores = app.state().get<shell::Stores>();
  if (!stores) return std::unexpected(std::string("the key-value store is not available"));
  return stores->open(app_preferences::kStoreFile);
}

bool get_remember_voices(shell::AppHandle& app) { return remember_voices(app); }

std::expected<void, std::string> set_remember_voices(shell::AppHandle& app, bool enabled) { return set_remember(app, enabled); }

std::expected<nlohmann::json, std::string> forget_voice_prints(ipc::State<state::AppState> state) {
  auto report = brisel_core::settings::voices::forget_all_voice_prints(*state->pool());
  if (!report) return std::unexpected("Failed to forget the voice prints: " + report.error().display());
  // "filesCleared" false: the prints are gone from the tables, but another reader kept the
  // database's log from being emptied, so their bytes may still be in its files for now.
  return nlohmann::json{{"voicePrintsDeleted", report->voice_prints_deleted}, {"filesCleared", report->files_cleared}};
}

}  // namespace

bool remember_voices(shell::AppHandle& app) {
  auto store = open_store(app);
  if (!store) return true;
  auto value = (*store)->get(kKey);
  // The type is tested before get<bool>, which throws on a value of another type. A stored false
  // gives false; a stored "no" or 0 gives true.
  return !(value && value->is_boolean() && !value->get<bool>());
}

std::expected<void, std::string> set_remember(shell::AppHandle& app, bool enabled) {
  auto store = open_store(app);
  if (!store) return std::unexpected(store.error());
  return (*store)->set(kKey, enabled);
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("get_remember_voices", Mode::Async, Area::Privacy, get_remember_voices));
  // "enabled" names the argument that follows the application handle in the handler's parameters.
  table.add(ipc::command("set_remember_voices", Mode::Async, Area::Privacy, set_remember_voices, "enabled"));
  table.add(ipc::command("forget_voice_prints", Mode::Async, Area::Privacy, forget_voice_prints));
}

}  // namespace app_lib::voice_privacy
