/*
 * Answers the pages' cloud commands by passing them on to the core. A typical handler builds a
 * Context from the injected state and secret store, calls the core, and returns its value or an
 * error text. api_set_cloud_service_url and api_set_process_on also read the result back, so the
 * page receives what now holds. register_commands ties each handler to the name it is called by,
 * and context_of builds the same kind of Context from an application handle.
 */
#include "cloud_desktop/cloud_account.h"

#include <nlohmann/json.hpp>

#include "cloud/account.h"
#include "cloud/processing.h"
#include "cloud/run.h"
#include "ipc/command_kit.h"
#include "database/state.h"

namespace app_lib::cloud_account {
namespace {

namespace cloud = brisel_core::cloud;
namespace account = brisel_core::cloud::account;
namespace processing = brisel_core::cloud::processing;
using account::CloudStatus;
using account::DeleteAccountResult;
using processing::ProcessOn;
using processing::ProcessOnSetting;
using AppStateArg = ipc::State<state::AppState>;
using SecretsArg = ipc::State<brisel_core::secrets::SecretStore>;

// Both arguments come from the command layer and not from the page, which is why the command table
// names neither.
cloud::Context context(const AppStateArg& state, const SecretsArg& secrets) { return cloud::Context{state->pool(), secrets.shared()}; }

// A failure as the page shows it.
template <typename T>
std::expected<T, std::string> shown(std::expected<T, processing::CloudError> result) {
  // Turns a CloudError into its display text. Commands whose core call already fails with a string
  // do not need this function.
  if (!result) return std::unexpected(result.error().display());
  // A void result has no value to move out, and the other branch would not compile for it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// ---- Sign-in and account ------------------------------------------------------------------------

std::expected<void, std::string> api_cloud_email_start(AppStateArg state, SecretsArg secrets, std::string email) {
  return shown(account::email_start(context(state, secrets), email));
}

std::expected<CloudStatus, std::string> api_cloud_email_verify(AppStateArg state, SecretsArg secrets, std::string email, std::string code) {
  return shown(account::email_verify(context(state, secrets), email, code));
}

std::expected<CloudStatus, std::string> api_cloud_dev_sign_in(AppStateArg state, SecretsArg secrets, std::string email) {
  return shown(account::dev_sign_in(context(state, secrets), email));
}

// Takes no state and always fails: the page gets this sentence as the error text.
std::expected<CloudStatus, std::string> api_cloud_sign_in_apple() {
  return std::unexpected(std::string("Sign in with Apple is available on iPhone and iPad."));
}

void api_cloud_sign_out(AppStateArg state, SecretsArg secrets) { account::sign_out(context(state, secrets)); }

// Hands on the core's result as it is, with no separate error text.
DeleteAccountResult api_cloud_delete_account(AppStateArg state, SecretsArg secrets) { return account::delete_account(context(state, secrets)); }

CloudStatus api_cloud_status(AppStateArg state, SecretsArg secrets) { return account::status(context(state, secrets)); }

// ---- Connection ---------------------------------------------------------------------------------

std::expected<CloudStatus, std::string> api_set_cloud_service_url(AppStateArg state, SecretsArg secrets, std::string url) {
  const auto ctx = context(state, secrets);
  // The status is read only once the URL is stored, and through the same context, so the answer
  // reflects the change. On failure the error text is returned and no status is read.
  if (auto stored = account::set_service_url(ctx, url); !stored) return std::unexpected(stored.error());
  return account::status(ctx);
}

std::expected<void, std::string> api_set_cloud_connection(AppStateArg state, SecretsArg secrets, std::string url, std::string token) {
  // Unlike the service URL command, success carries no status; a page that wants it calls
  // api_cloud_status.
  return cloud::run::set_static_connection(context(state, secrets), url, token);
}

std::expected<void, std::string> api_clear_cloud_connection(AppStateArg state, SecretsArg secrets) {
  return account::clear_local(context(state, secrets));
}

// ---- Where meetings are processed ---------------------------------------------------------------

ProcessOnSetting api_get_process_on(AppStateArg state, SecretsArg secrets) { return processing::current(context(state, secrets)); }

std::expected<ProcessOnSetting, std::string> api_set_process_on(AppStateArg state, SecretsArg secrets, ProcessOn mode) {
  const auto ctx = context(state, secrets);
  // The setting is read back rather than the mode echoed, because the page is owed a whole
  // ProcessOnSetting.
  if (auto stored = processing::set(ctx, mode); !stored) return std::unexpected(stored.error());
  return processing::current(ctx);
}

}  // namespace

// Looks both parts up itself, as it has only the application handle to start from. If either is
// absent the result is empty, so callers must test it before use.
std::optional<cloud::Context> context_of(shell::AppHandle& app) {
  auto state = app.state().get<state::AppState>();
  auto secrets = app.state().get<brisel_core::secrets::SecretStore>();
  if (!state || !secrets) return std::nullopt;
  return cloud::Context{state->pool(), std::move(secrets)};
}

// The names after a handler are its parameters other than the two states, in declaration order. A
// new parameter needs its name added here, and swapping two of them, such as "url" and "token",
// would still compile.
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("api_cloud_email_start", Mode::Async, Area::Cloud, api_cloud_email_start, "email"));
  table.add(ipc::command("api_cloud_email_verify", Mode::Async, Area::Cloud, api_cloud_email_verify, "email", "code"));
  table.add(ipc::command("api_cloud_dev_sign_in", Mode::Async, Area::Cloud, api_cloud_dev_sign_in, "email"));
  table.add(ipc::command("api_cloud_sign_in_apple", Mode::Async, Area::Cloud, api_cloud_sign_in_apple));
  table.add(ipc::command("api_cloud_sign_out", Mode::Async, Area::Cloud, api_cloud_sign_out));
  table.add(ipc::command("api_cloud_delete_account", Mode::Async, Area::Cloud, api_cloud_delete_account));
  table.add(ipc::command("api_cloud_status", Mode::Async, Area::Cloud, api_cloud_status));
  table.add(ipc::command("api_set_cloud_service_url", Mode::Async, Area::Cloud, api_set_cloud_service_url, "url"));
  table.add(ipc::command("api_set_cloud_connection", Mode::Async, Area::Cloud, api_set_cloud_connection, "url", "token"));
  table.add(ipc::command("api_clear_cloud_connection", Mode::Async, Area::Cloud, api_clear_cloud_connection));
  table.add(ipc::command("api_get_process_on", Mode::Async, Area::Cloud, api_get_process_on));
  table.add(ipc::command("api_set_process_on", Mode::Async, Area::Cloud, api_set_process_on, "mode"));
}

}  // namespace app_lib::cloud_account
