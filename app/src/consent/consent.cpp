/*
 * Turns four page calls into reads and writes of the core's consent settings, and turns the core's
 * typed errors into sentences for the page. Each handler takes the database pool from the shared
 * application state for that one call. The handlers are private here and are reached through the
 * command table filled at the end.
 */
#include "consent/consent.h"

#include <nlohmann/json.hpp>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "settings/consent.h"
#include "database/state.h"

namespace app_lib::consent {
namespace {

namespace core = brisel_core::settings::consent;
using AppStateArg = ipc::State<state::AppState>;

core::ConsentSettings api_get_consent_settings(AppStateArg state) { return core::load(*state->pool()); }

std::expected<core::ConsentSettings, std::string> api_set_consent_settings(AppStateArg state, std::string region) {
  auto stored = core::store_region(*state->pool(), region);
  if (!stored) {
    // The refused argument is quoted exactly as the page sent it.
    if (stored.error().kind == core::StoreRegionError::Kind::NotACountryCode) return std::unexpected("'" + stored.error().text + "' is not a country code");
    return std::unexpected("Failed to save where you record: " + stored.error().text);
  }
  // Built from the value the store handed back, not from the argument, so the page sees what was
  // stored without a second load.
  return core::ConsentSettings::make(std::move(*stored), "user");
}

bool api_get_announce_before_recording(AppStateArg state) { return core::load_announce(*state->pool()); }

std::expected<bool, std::string> api_set_announce_before_recording(AppStateArg state, bool enabled) {
  if (auto written = core::store_announce(*state->pool(), enabled); !written) {
    return std::unexpected("Failed to save the announcement setting: " + written.error().display());
  }
  // Echoes the flag only after the write succeeded.
  return enabled;
}

}  // namespace

// The text after a handler names its page argument; handlers that take only the state have none.
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("api_get_consent_settings", Mode::Async, Area::Privacy, api_get_consent_settings));
  table.add(ipc::command("api_set_consent_settings", Mode::Async, Area::Privacy, api_set_consent_settings, "region"));
  table.add(ipc::command("api_get_announce_before_recording", Mode::Async, Area::Privacy, api_get_announce_before_recording));
  table.add(ipc::command("api_set_announce_before_recording", Mode::Async, Area::Privacy, api_set_announce_before_recording, "enabled"));
}

}  // namespace app_lib::consent
