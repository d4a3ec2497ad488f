// Sending the main window away on a desktop without a tray (its close button, the menu's Hide):
// it is hidden, and each time a notification says that Brisel keeps running and how to bring the
// window back. A desktop whose X system tray is there (a client owns its selection) gets no such
// notice.
#include "tray/tray_host.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "context/app_config.h"
#include "shell/desktop_toolkit.h"
#include "startup/lifecycle.h"
#include "notifications/notification_fixture.h"
#include "support/command_harness.h"
#include "support/fake_window_host.h"

// Last: Xlib's macros would clash with the names of the headers above.
#include <X11/Xlib.h>

namespace {

using namespace app_lib;

TEST(TrayHost, WithoutATrayEveryWayTheWindowGoesSaysWhereItWent) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  test_support::CommandHarness h;
  h.app().set_desktop(shell::make_toolkit_desktop(h.app()));
  test_support::FakeWindowHost windows;
  h.app().set_window_host(&windows);
  ASSERT_TRUE(windows.create_window(context::kMainWindow, std::nullopt));
  auto plugin = std::make_shared<notifications::test::CountingPlugin>();
  ASSERT_TRUE(h.app().state().manage<shell::NotificationPlugin>(plugin));
  auto close = [&] {
    shell::WindowEvent event{.label = "main", .kind = shell::WindowEvent::Kind::CloseRequested};
    lifecycle::on_window_event(h.app(), event);
    EXPECT_TRUE(event.prevent_close);
  };

  // Another client holds the X system tray: the icon is there, nothing is said.
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const Window tray = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False), tray, CurrentTime);
  XSync(x, False);
  EXPECT_TRUE(tray::tray_host::present(h.app()));
  close();
  EXPECT_EQ(plugin->count(), 0u);

  // No tray any more (and no status-notifier host on this bus): said each time.
  XDestroyWindow(x, tray);
  XSync(x, False);
  XCloseDisplay(x);
  EXPECT_FALSE(tray::tray_host::present(h.app()));
  close();
  lifecycle::hide_main_window(h.app(), "the menu's Hide");
  ASSERT_EQ(plugin->count(), 2u);
  for (const auto& told : plugin->shown()) {
    EXPECT_EQ(told.title, "Brisel is still running");
    EXPECT_EQ(told.body, "This desktop has no tray for its icon. Start Brisel again to bring its window back.");
  }
  EXPECT_EQ(windows.calls(), (std::vector<std::string>{"create main", "hide main", "hide main", "hide main"}));
  h.app().set_window_host(nullptr);
}

}  // namespace
