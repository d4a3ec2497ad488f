#include "tray/tray_host.h"

#include <atomic>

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

// Whether the program's own message saying where the window went is on screen.
struct MessageOnScreen {
  std::atomic<bool> open = false;
};

}  // namespace

bool present(shell::AppHandle& app) { return app.desktop()->tray_shown(); }

void tell_where_the_window_went(shell::AppHandle& app, Departure how) {
  if (still_shown(app, how)) return;
  const char* window = how == Departure::Minimized ? "minimized" : "hidden";
  brisel_core::log::info(kTarget, "Nothing on this desktop shows Brisel's {} window: it is to be told how to bring the window back", window);
  const char* body = how == Departure::Minimized ? kMinimizedBody : kHiddenBody;
  // The service is asked off the main thread, which runs the page, the menus and the recording's
  // controls: one that is slow or never answers keeps none of them waiting.
  app.link().spawn_blocking([body, window](shell::AppHandle& app) {
    auto plugin = app.state().get<shell::NotificationPlugin>();
    if (!plugin) return;
    if (plugin->service_ready()) {
      auto shown = plugin->show(shell::PluginNotification{kTitle, body, std::nullopt, {}, {}, {}});
      if (shown) {
        brisel_core::log::info(kTarget, "Told the user where the {} window went, in a notification", window);
        return;
      }
      brisel_core::log::warn(kTarget, "The notification saying where the window went was not shown: {}", shown.error());
    }
    // No notification service, or none that answered in time: a message of the program's own.
    // One at a time: while one is on screen it says the same, and minimizing again adds none.
    auto message = app.state().get_or_make<MessageOnScreen>();
    if (message->open.exchange(true)) {
      brisel_core::log::info(kTarget, "The message saying where the window went is still on screen");
      return;
    }
    brisel_core::log::info(kTarget, "Told the user where the {} window went, in a message window", window);
    app.runtime().spawn_blocking([desktop = app.desktop(), body, message] {
      (void)desktop->show_message(shell::MessageRequest{kTitle, body, "info", "OK", "", true});
      message->open = false;
    });
  });
}

}  // namespace app_lib::tray::tray_host
