/*
 * Carries out the page's commands for the local API server and starts or stops it with the
 * application. Two states are involved: the settings row in the database (enabled flag, port, key
 * digest) and the runtime object that holds the running server. Commands write the row first and
 * touch the server afterwards, so a failed write leaves the server as it was. Both the commands
 * and the start at launch go through load_settings and start_server, which supply the defaults and
 * the port check.
 */
#include "local_api/commands.h"

#include <nlohmann/json.hpp>

#include "database/repositories/local_api_settings.h"
#include "local_api/auth.h"
#include "log/log.h"
// The application's AppState (this folder has a state.h of its own).
#include "database/state.h"

namespace app_lib::local_api::commands {
namespace {

namespace db = brisel_core::database;
using db::models::LocalApiSettings;
using db::repositories::local_api_settings::LocalApiSettingsRepository;
using ipc::Area;
using ipc::Mode;

constexpr auto kTarget = "app_lib::local_api::commands";
// The lowest port the page may choose, leaving out the system ports 0 to 1023. start_server is
// more lenient and takes a stored port from 1 upwards.
constexpr std::int64_t kMinPort = 1024;
constexpr std::int64_t kMaxPort = 65535;

LocalApiSettings default_settings() { return {"1", false, kDefaultPort, std::nullopt, std::nullopt}; }

// The row, or the defaults when it was never written (reading writes nothing).
std::expected<LocalApiSettings, std::string> load_settings(db::Pool& pool) {
  // Two layers are unpacked: the outer one says whether the read worked, the inner one whether a
  // row exists. Only a missing row gives the defaults; a failed read stays an error, so that it is
  // not mistaken for a disabled API.
  auto row = LocalApiSettingsRepository::get(pool);
  if (!row) return std::unexpected(row.error().display());
  return *row ? std::move(**row) : default_settings();
}

// The range check has to come before the cast to 16 bits, which would wrap silently: 70000 would
// become port 4464 and 65536 would become 0.
std::expected<void, std::string> start_server(shell::AppHandle& app, state::LocalApiRuntimeState& runtime,
                                              std::shared_ptr<db::Pool> pool, std::int64_t port) {
  // A stored port the commands would not have written (0 would let the system pick one).
  if (port < 1 || port > kMaxPort) return std::unexpected("port " + std::to_string(port) + " is outside 1-65535");
  return runtime.start(app.runtime(), std::move(pool), static_cast<std::uint16_t>(port));
}

// Makes a key and stores its digest; the plain key is returned for the one answer that shows it.
std::expected<std::string, std::string> store_new_key(db::Pool& pool) {
  // Only the digest goes to the database, so the returned text is the sole copy of the key. When
  // storing fails the key is dropped, and the caller never shows one that would not work.
  std::string key = auth::generate_api_key();
  if (auto stored = LocalApiSettingsRepository::set_hashed_key(pool, auth::hash_api_key(key)); !stored) {
    return std::unexpected("Failed to store API key: " + stored.error().display());
  }
  return key;
}

}  // namespace

// nlohmann::json finds this function by its name and the argument's namespace when a status is
// turned into an answer. key_created_at is written as null when absent, so the page always finds
// the field.
void to_json(nlohmann::json& j, const LocalApiStatus& status) {
  j = nlohmann::json{{"enabled", status.enabled},
                     {"running", status.running},
                     {"port", status.port},
                     {"has_api_key", status.has_api_key},
                     {"key_created_at", status.key_created_at ? nlohmann::json(*status.key_created_at) : nlohmann::json(nullptr)}};
}

// Combines the stored settings with the live server, so enabled and running can differ, for
// example after a failed start.
std::expected<LocalApiStatus, std::string> api_get_local_api_status(AppStateArg app_state, RuntimeArg runtime) {
  auto settings = load_settings(*app_state->pool());
  if (!settings) return std::unexpected("Failed to load local API settings: " + settings.error());
  LocalApiStatus status;
  status.enabled = settings->enabled;
  // Read once, so that running and port come from the same moment. A running server's own port
  // wins over the stored one; when none runs, the stored port is shown.
  const auto running_port = runtime->running_port();
  status.running = running_port.has_value();
  status.port = running_port ? *running_port : settings->port;
  status.has_api_key = settings->hashed_api_key.has_value();
  if (settings->key_created_at) status.key_created_at = db::to_json_text(*settings->key_created_at);
  return status;
}

// Answers the new plain key when this call had to make one, and null when a digest was already
// stored, since the key cannot be recovered from it. The key is stored before the flag is set, so
// a failure there leaves the API's flag untouched.
std::expected<nlohmann::json, std::string> api_enable_local_api(shell::AppHandle& app, AppStateArg app_state, RuntimeArg runtime) {
  auto pool = app_state->pool();
  auto settings = load_settings(*pool);
  if (!settings) return std::unexpected("Failed to load local API settings: " + settings.error());

  nlohmann::json answer = nullptr;
  if (!settings->hashed_api_key) {
    auto key = store_new_key(*pool);
    if (!key) return std::unexpected(key.error());
    answer = std::move(*key);
  }
  if (auto enabled = LocalApiSettingsRepository::set_enabled(*pool, true); !enabled) {
    return std::unexpected("Failed to enable local API: " + enabled.error().display());
  }
  // A failed start does not take the flag back: the API stays enabled, and maybe_autostart tries
  // again at the next launch. No stop() comes first, so runtime.start has to cope with a server
  // that is already running.
  if (auto started = start_server(app, *runtime, pool, settings->port); !started) {
    return std::unexpected("Local API is enabled but failed to start listening: " + started.error());
  }
  return answer;
}

std::expected<void, std::string> api_disable_local_api(AppStateArg app_state, RuntimeArg runtime) {
  // The flag goes off first: a failure leaves the server running and the flag on, never the
  // flag off with a server running.
  if (auto disabled = LocalApiSettingsRepository::set_enabled(*app_state->pool(), false); !disabled) {
    return std::unexpected("Failed to disable local API: " + disabled.error().display());
  }
  // Reached only once the flag is stored as off, so the server does not come back at the next
  // launch.
  runtime->stop();
  return {};
}

// The port arrives as a 64-bit number, so values that do not fit a port can be refused here
// instead of being wrapped. 1024 and 65535 are accepted, 80 and 65536 are not.
std::expected<void, std::string> api_set_local_api_port(shell::AppHandle& app, AppStateArg app_state, RuntimeArg runtime, std::int64_t port) {
  if (port < kMinPort || port > kMaxPort) return std::unexpected(std::string("Port must be between 1024 and 65535"));
  auto pool = app_state->pool();
  auto settings = load_settings(*pool);
  if (!settings) return std::unexpected("Failed to load local API settings: " + settings.error());
  // Stored before the restart, so the new port is kept even when the server cannot listen on it;
  // the error text below says so.
  if (auto stored = LocalApiSettingsRepository::set_port(*pool, port); !stored) {
    return std::unexpected("Failed to set local API port: " + stored.error().display());
  }
  // The settings were loaded before the write and still hold the old port, so the parameter is
  // passed on instead. While the API is disabled the port is only stored and nothing starts.
  if (settings->enabled) {
    if (auto started = start_server(app, *runtime, pool, port); !started) {
      return std::unexpected("Port updated but failed to restart server: " + started.error());
    }
  }
  return {};
}

// Neither the enabled flag nor the server is touched, so a key can also be made while the API is
// off.
std::expected<std::string, std::string> api_regenerate_local_api_key(AppStateArg app_state) {
  // No restart: the key check reads the stored digest on every request.
  return store_new_key(*app_state->pool());
}

// Nobody waits for an answer here, so failures go to the log and the application carries on
// without the local API.
void maybe_autostart(shell::AppHandle& app) {
  auto app_state = app.state().get<app_lib::state::AppState>();
  auto runtime = app.state().get<state::LocalApiRuntimeState>();
  // Without a registered application state or runtime state there is nothing to start, and the
  // function returns without logging.
  if (!app_state || !runtime) return;
  auto pool = app_state->pool();
  auto settings = load_settings(*pool);
  if (!settings) {
    brisel_core::log::error(kTarget, "Failed to load local API settings on startup: {}", settings.error());
    return;
  }
  if (!settings->enabled) return;
  // A missing key does not stop the start: every meeting request is then refused with 401.
  if (auto started = start_server(app, *runtime, pool, settings->port); !started) {
    brisel_core::log::error(kTarget, "Failed to autostart local API on startup: {}", started.error());
  }
}

// Stops only the server and leaves the enabled flag alone, so an enabled API starts again at the
// next launch.
void stop_at_exit(shell::AppHandle& app) {
  if (auto runtime = app.state().get<state::LocalApiRuntimeState>()) runtime->stop();
}

// All of these are Async because they use the database and may start or stop the server, work that
// should not hold up the main thread.
void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("api_get_local_api_status", Mode::Async, Area::LocalApi, api_get_local_api_status));
  table.add(ipc::command("api_enable_local_api", Mode::Async, Area::LocalApi, api_enable_local_api));
  table.add(ipc::command("api_disable_local_api", Mode::Async, Area::LocalApi, api_disable_local_api));
  table.add(ipc::command("api_set_local_api_port", Mode::Async, Area::LocalApi, api_set_local_api_port, "port"));
  table.add(ipc::command("api_regenerate_local_api_key", Mode::Async, Area::LocalApi, api_regenerate_local_api_key));
}

}  // namespace app_lib::local_api::commands
