#include "foreground/commands.h"

#include "foreground/foreground.h"
#include "record_flow/cloud_process.h"

namespace app_lib::foreground {

void set_app_foreground(shell::AppHandle& app, bool foreground) {
  brisel_core::foreground::set_foreground(foreground);
  if (foreground) {
    app.runtime().spawn([&app] { record_flow::cloud_process::resume_pending(app); });
  }
}

void register_commands(ipc::CommandTable& table) {
  table.handle("set_app_foreground", [](ipc::Args& args) -> ipc::Reply {
    BRISEL_ARG(foreground, args.required<bool>("foreground"));
    set_app_foreground(args.app(), foreground);
    return nullptr;
  });
}

}  // namespace app_lib::foreground
