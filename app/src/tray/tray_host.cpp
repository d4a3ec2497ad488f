#include "tray/tray_host.h"

#include "log/log.h"
#include "shell/desktop.h"
#include "shell/notification_plugin.h"

namespace app_lib::tray::tray_host {
namespace {

constexpr auto kTarget = "app_lib::tray::tray_host";
constexpr auto kTitle = "Brisel is still running";
constexpr auto kHiddenBody =
    "This desktop has no tray for its icon. Open Brisel again from your applications, or run brisel, to bring its window back.";
constexpr auto kMinimizedBody =
    "Its window is minimized, and this desktop has no taskbar or tray to show it. Open Brisel again from your applications, or "
    "run brisel, to bring its window back.";

// Whether something on the desktop still shows the window that left: a tray's icon brings back a
// hidden window and a minimized one alike; a taskbar lists a minimized window only.
bool still_shown(shell::AppHandle& app, Departure how) {
  if (present(app)) return true;
  return how == Departure::Minimized && app.desktop()->taskbar_shown();
}

}  // namespace

bool present(shell::AppHandle& app) { return app.desktop()->tray_shown(); }

void tell_where_the_window_went(shell::AppHandle& app, Departure how) {
  if (still_shown(app, how)) return;
  brisel_core::log::info(kTarget, "Nothing on this desktop shows Brisel's {} window: telling the user how to bring the window back",
                         how == Departure::Minimized ? "minimized" : "hidden");
  auto plugin = app.state().get<shell::NotificationPlugin>();
  if (!plugin) return;
  const char* body = how == Departure::Minimized ? kMinimizedBody : kHiddenBody;
  if (plugin->service_ready() && plugin->show(shell::PluginNotification{kTitle, body, std::nullopt, {}, {}, {}})) return;
  // No notification service either: a message of its own, off the main thread that shows it.
  app.runtime().spawn_blocking([desktop = app.desktop(), body] { (void)desktop->show_message(shell::MessageRequest{kTitle, body, "info", "OK", ""}); });
}

}  // namespace app_lib::tray::tray_host
