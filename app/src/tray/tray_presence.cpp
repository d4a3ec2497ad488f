/*
 * Finds out whether anything on this desktop can show a tray icon now. The session bus is asked
 * first and the X display only if that gives no, so either kind of tray is enough. No answer is
 * kept: every call asks again and blocks its thread meanwhile.
 */
#include "tray/tray_presence.h"

#include <gio/gio.h>

#include <string>

#include <gdk/gdk.h>
// Last: Xlib's macros would clash with the names of the headers above.
#include <gdk/gdkx.h>

namespace app_lib::tray::tray_host {
namespace {

constexpr int kBusTimeoutMs = 2000;

bool status_notifier_host_registered() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // With auto-start off, asking does not launch a watcher that isn't running. The call then fails
  // and counts as no host, as does a watcher silent for 2000 ms.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

// The icon then goes to the older X system tray.
bool x_system_tray() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  const int screen = XDefaultScreen(GDK_DISPLAY_XDISPLAY(display));
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // A running tray owns the selection named after its screen, _NET_SYSTEM_TRAY_S0 for screen 0, so
  // no owner means no tray.
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != 0;
}

}  // namespace

bool tray_shown_on_desktop() { return status_notifier_host_registered() || x_system_tray(); }

}  // namespace app_lib::tray::tray_host
