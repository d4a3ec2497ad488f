/*
 * Passes the pages' foreground flag to the core's gate before any cloud resume pass is queued.
 */
#include "foreground/commands.h"

#include "foreground/foreground.h"
#include "record_flow/cloud_process.h"

namespace app_lib::foreground {

void set_app_foreground(shell::AppHandle& app, bool foreground) {
  brisel_core::foreground::set_foreground(foreground);
  if (foreground) {
    // Captures nothing: the task uses the handle it is given, since this call's `app` reference
    // may be gone by then.
    app.link().spawn_blocking([](shell::AppHandle& app) { record_flow::cloud_process::resume_pending(app); });
  }
}

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("set_app_foreground", ipc::Mode::Sync, ipc::Area::Shell, set_app_foreground, "foreground"));
}

}  // namespace app_lib::foreground
