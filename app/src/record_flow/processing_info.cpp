/*
 * Answers one command: it fetches the secret store from the application's state when called, reads
 * the meeting's processing info with it and the database pool, and returns the info as JSON or the
 * failure text unchanged.
 */
#include "record_flow/processing_info.h"

#include <nlohmann/json.hpp>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "processing/processing.h"
#include "secrets/secret_store.h"
#include "database/state.h"

namespace app_lib::record_flow::processing_info {
namespace {

std::expected<nlohmann::json, std::string> api_get_processing_info(shell::AppHandle& app, ipc::State<state::AppState> state,
                                                                   std::string meeting_id) {
  auto secrets = app.state().get<brisel_core::secrets::SecretStore>();
  auto info = brisel_core::processing::get_processing_info(*state->pool(), secrets.get(), meeting_id);
  if (!info) return std::unexpected(info.error());
  return nlohmann::json(*info);
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  // Only `meetingId` is named here; `app` and `state` are not arguments of the caller.
  table.add(ipc::command("api_get_processing_info", ipc::Mode::Async, ipc::Area::Import, api_get_processing_info, "meetingId"));
}

}  // namespace app_lib::record_flow::processing_info
