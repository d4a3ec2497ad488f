// The webhook management commands of the settings pages, and the start-up resume of deliveries.
#pragma once

#include <memory>

#include "database/pool.h"
#include "ipc/command_table.h"
#include "secrets/secret_store.h"
#include "sharing/delivery_worker.h"
#include "shell/app_handle.h"

namespace app_lib::webhooks::commands {

// The delivery worker over this application's pool and secret store; attempts run on the
// run time's blocking pool, reached through the application's link: one that falls due once the
// application has ended (a retry on its clock) is let go unrun.
brisel_core::sharing::delivery_worker::WorkerPtr make_worker(shell::AppHandle& app, std::shared_ptr<brisel_core::database::Pool> pool,
                                                                  std::shared_ptr<brisel_core::secrets::SecretStore> secrets);

// Resumes the deliveries a previous run left pending, in a task of its own. Called once the
// database is open at start-up.
void spawn_startup_resume(shell::AppHandle& app, std::shared_ptr<brisel_core::database::Pool> pool);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::webhooks::commands
