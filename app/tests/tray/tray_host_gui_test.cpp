// Sending the main window away on a desktop without a tray (its close button, the menu's Hide, a
// minimize by the window manager): each time a notification says that Brisel keeps running and how
// to bring the window back. A desktop whose X system tray is there (a client owns its selection)
// gets no such notice, nor a minimized window that a panel lists.
#include "tray/tray_host.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "context/app_config.h"
#include "shell/desktop_toolkit.h"
#include "startup/lifecycle.h"
#include "notifications/notification_fixture.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_window_host.h"

// Last: Xlib's macros would clash with the names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>

namespace {

using namespace app_lib;

constexpr auto kHidden = "This desktop has no tray for its icon. Open Brisel again from your applications, or run brisel, to bring its window back.";
constexpr auto kMinimized =
    "Its window is minimized, and this desktop has no taskbar or tray to show it. Open Brisel again from your applications, or run brisel, to "
    "bring its window back.";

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
  EXPECT_FALSE(tray::tray_host::present(h.app()));
  close();
  lifecycle::hide_main_window(h.app(), "the menu's Hide");
  // Told off the main thread, a moment later.
  ASSERT_TRUE(test_support::eventually([&] { return plugin->count() == 2u; }));
  for (const auto& told : plugin->shown()) {
    EXPECT_EQ(told.title, "Brisel is still running");
    EXPECT_EQ(told.body, kHidden);
  }
  EXPECT_EQ(windows.calls(), (std::vector<std::string>{"create main", "hide main", "hide main", "hide main"}));

  // Minimized by the window manager: said too, unless a panel (a window of the dock type among the
  // window manager's) lists it; a hidden window no panel lists.
  auto minimized = [&] {
    shell::WindowEvent event{.label = "main", .kind = shell::WindowEvent::Kind::Minimized};
    lifecycle::on_window_event(h.app(), event);
  };
  minimized();
  ASSERT_TRUE(test_support::eventually([&] { return plugin->count() == 3u; }));
  EXPECT_EQ(plugin->shown().back().body, kMinimized);
  const Window panel = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  Atom dock = XInternAtom(x, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(x, panel, XInternAtom(x, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&dock), 1);
  const Atom clients = XInternAtom(x, "_NET_CLIENT_LIST", False);
  XChangeProperty(x, DefaultRootWindow(x), clients, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&panel), 1);
  XSync(x, False);
  minimized();
  EXPECT_EQ(plugin->count(), 3u);
  close();
  ASSERT_TRUE(test_support::eventually([&] { return plugin->count() == 4u; }));
  EXPECT_EQ(plugin->shown().back().body, kHidden);
  XDeleteProperty(x, DefaultRootWindow(x), clients);
  XDestroyWindow(x, panel);
  XCloseDisplay(x);
  h.app().set_window_host(nullptr);
}

}  // namespace
