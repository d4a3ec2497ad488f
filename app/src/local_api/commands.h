// The settings page's control over the local HTTP API (status, on, off, port, new key) and the
// start-up step that brings the server back when the user left it on. The plain key leaves the
// program only in the answers of api_enable_local_api (when it made one) and
// api_regenerate_local_api_key; only its digest is stored.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "local_api/state.h"
#include "shell/app_handle.h"

namespace app_lib::state {
struct AppState;
}

namespace app_lib::local_api::commands {

// The API is off on port 4757 until the settings row is first written.
inline constexpr std::int64_t kDefaultPort = 4757;

// What the settings page is told.
struct LocalApiStatus {
  bool enabled = false;
  bool running = false;
  std::int64_t port = kDefaultPort;
  bool has_api_key = false;
  std::optional<std::string> key_created_at;  // RFC 3339 in UTC ending in Z
};
void to_json(nlohmann::json& j, const LocalApiStatus& status);

using AppStateArg = ipc::State<app_lib::state::AppState>;
using RuntimeArg = ipc::State<state::LocalApiRuntimeState>;

std::expected<LocalApiStatus, std::string> api_get_local_api_status(AppStateArg app_state, RuntimeArg runtime);
// The key made by this call, or null when one was stored already.
std::expected<nlohmann::json, std::string> api_enable_local_api(shell::AppHandle& app, AppStateArg app_state, RuntimeArg runtime);
std::expected<void, std::string> api_disable_local_api(AppStateArg app_state, RuntimeArg runtime);
std::expected<void, std::string> api_set_local_api_port(shell::AppHandle& app, AppStateArg app_state, RuntimeArg runtime, std::int64_t port);
std::expected<std::string, std::string> api_regenerate_local_api_key(AppStateArg app_state);

// Start-up: starts the server on the stored port when the stored flag is on; only logs.
void maybe_autostart(shell::AppHandle& app);
// Exit: stops a running server, so its port is free for the next start.
void stop_at_exit(shell::AppHandle& app);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::local_api::commands
