#include "startup/lifecycle.h"

#include <nlohmann/json.hpp>

#include "database/setup.h"
#include "foreground/commands.h"
#include "local_api/commands.h"
#include "audio/import/import_inbox.h"
#include "log/log.h"
#include "platform/desktop_banner.h"
#include "record_flow/cloud_process.h"
#include "startup/setup.h"
#include "tray/desktop.h"
#include "tray/tray_host.h"

namespace app_lib::lifecycle {
namespace {

constexpr auto kTarget = "app_lib";

// Quoted, escaped form of a text, as in a debug print.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void hide_main_window(shell::AppHandle& app, std::string_view how) {
  if (auto hidden = app.hide_window("main")) {
    brisel_core::log::info(kTarget, "Main window hidden to tray on {}", how);
    tray::tray_host::tell_where_the_window_went(app, tray::tray_host::Departure::Hidden);
  } else {
    brisel_core::log::error(kTarget, "Failed to hide main window on {}: {}", how, hidden.error());
  }
}

void on_window_event(shell::AppHandle& app, shell::WindowEvent& event) {
  if (event.label != "main") return;
  switch (event.kind) {
    case shell::WindowEvent::Kind::CloseRequested:
      event.prevent_close = true;
      hide_main_window(app, "close request");
      break;
    case shell::WindowEvent::Kind::Focused:
      foreground::set_app_foreground(app, event.focused);
      break;
    case shell::WindowEvent::Kind::Minimized:
      brisel_core::log::info(kTarget, "Main window minimized");
      tray::tray_host::tell_where_the_window_went(app, tray::tray_host::Departure::Minimized);
      break;
  }
}

void on_run_event(shell::AppHandle& app, const shell::RunEvent& event) {
  // After a stopped start-up the process only ends: nothing was opened, and the reason stays the
  // last line of the log.
  if (setup::start_up_stopped()) return;
  switch (event.kind) {
    case shell::RunEvent::Kind::Exit:
      brisel_core::log::info(kTarget, "Application exiting, cleaning up resources...");
      local_api::commands::stop_at_exit(app);
      // A deletion still waiting for the service stays kept for the next start.
      record_flow::cloud_process::stop_sending_kept_deletions(app);
      // A banner left unanswered would hold its thread past the end of the run time.
      platform::desktop_banner::close_all();
      app.runtime().block_on([&app] { database::setup::cleanup_on_exit(app); });
      brisel_core::log::info(kTarget, "Application cleanup complete");
      break;
    case shell::RunEvent::Kind::Opened:
      import_inbox::handle_opened(app, event.urls);
      break;
    case shell::RunEvent::Kind::Reopen:
      tray::desktop::focus_main_window(app);
      break;
    case shell::RunEvent::Kind::Ready:
      break;
  }
}

void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
  std::string list = "[";
  for (size_t i = 0; i < args.size(); ++i) list += (i ? ", " : "") + quoted(args[i]);
  list += "]";
  brisel_core::log::info(kTarget, "Second app instance requested with args: {}, cwd: {}", list, quoted(cwd));
  tray::desktop::focus_main_window(app);
}

}  // namespace app_lib::lifecycle
