// The Brisel Cloud account commands: sign-in, sign-out, account status and deletion, the
// connection settings and where meetings are processed. The logic is the core's
// `brisel_core::cloud` account, run and processing modules; these commands hand it the
// application's database and secret store.
#pragma once

#include <optional>

#include "cloud/context.h"
#include "ipc/command_table.h"

namespace app_lib::cloud_account {

// What the cloud client works on in this application: the open database and the secret store.
// Nothing while the database is not open yet (nothing can be processed in the cloud then).
std::optional<brisel_core::cloud::Context> context_of(shell::AppHandle& app);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::cloud_account
