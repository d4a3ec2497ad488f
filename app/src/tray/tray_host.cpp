/*
 * Tells the user how to get a hidden window back when no tray shows the icon. A desktop
 * notification is tried first, with a message box as the fallback.
 */
#include "tray/tray_host.h"

#include "log/log.h"
#include "shell/desktop.h"
#include "shell/notification_plugin.h"

namespace app_lib::tray::tray_host {
namespace {

constexpr auto kTarget = "app_lib::tray::tray_host";
constexpr auto kTitle = "Brisel is still running";
constexpr auto kBody = "This desktop has no tray for its icon. Start Brisel again to bring its window back.";

}  // namespace

bool present(shell::AppHandle& app) { return app.desktop()->tray_shown(); }

void tell_where_the_window_went(shell::AppHandle& app) {
  if (present(app)) return;
  brisel_core::log::info(kTarget, "No tray shows Brisel's icon: telling the user how to bring the window back");
  auto plugin = app.state().get<shell::NotificationPlugin>();
  if (!plugin) return;
  // Both calls must succeed to end here: a service that is ready but fails to show the
  // notification still leads to the message below.
  if (plugin->service_ready() && plugin->show(shell::PluginNotification{kTitle, kBody, std::nullopt, {}, {}, {}})) return;
  // No notification service either: a message of its own, off the main thread that shows it.
  app.runtime().spawn_blocking([desktop = app.desktop()] { (void)desktop->show_message(shell::MessageRequest{kTitle, kBody, "info", "OK", ""}); });
}

}  // namespace app_lib::tray::tray_host
