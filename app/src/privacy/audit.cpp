/*
 * Serves one read-only command that builds a meeting's audit trail from the database and a clock
 * and answers it as JSON.
 */
#include "privacy/audit.h"

#include <nlohmann/json.hpp>

#include "ipc/command_kit.h"
#include "settings/privacy/audit.h"
#include "database/state.h"
#include "sync/clock.h"

namespace app_lib::privacy::audit {
namespace {

namespace core = brisel_core::settings::privacy::audit;

// Reads only, without a lock: a change landing between two reads shows in the later one.
std::expected<nlohmann::json, std::string> api_get_audit_trail(shell::AppHandle& app, ipc::State<state::AppState> state, std::string meeting_id) {
  std::shared_ptr<brisel_core::sync::Clock> clock = app.state().get<brisel_core::sync::Clock>();
  // A clock registered in the app state is preferred; without one the system clock serves.
  if (!clock) clock = brisel_core::sync::system_clock();
  auto trail = core::build_trail(*state->pool(), meeting_id, *clock);
  if (!trail) return std::unexpected(trail.error());
  // The trail arrives as JSON text; parsing it makes the answer structured data and not one quoted
  // string.
  return nlohmann::json::parse(core::trail_json(*trail));
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("api_get_audit_trail", ipc::Mode::Async, ipc::Area::Privacy, api_get_audit_trail, "meeting_id"));
}

}  // namespace app_lib::privacy::audit
