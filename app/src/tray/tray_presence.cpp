#include "tray/tray_presence.h"

#include <gio/gio.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gdk/gdk.h>
// Last: Xlib's macros would clash with the names of the headers above.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>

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

// The atoms of a window's property of type ATOM (or WINDOW: both are 32-bit X ids), none when
// it has none.
std::vector<unsigned long> ids_of(Display* x, Window window, const char* property, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(x, window, XInternAtom(x, property, False), 0, 4096, False, type, &actual, &format, &count, &after, &data) == Success &&
      data && format == 32 && actual == type) {
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    out.assign(ids, ids + count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

bool taskbar_shown_on_desktop() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const Atom dock = XInternAtom(x, "_NET_WM_WINDOW_TYPE_DOCK", False);
  // A window that goes while it is read is no panel: its error is the toolkit's to ignore.
  gdk_x11_display_error_trap_push(display);
  bool found = false;
  for (unsigned long client : ids_of(x, DefaultRootWindow(x), "_NET_CLIENT_LIST", XA_WINDOW)) {
    const auto types = ids_of(x, client, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    if (std::find(types.begin(), types.end(), dock) != types.end()) {
      found = true;
      break;
    }
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return found;
}

bool tray_shown_on_desktop() { return status_notifier_host_registered() || x_system_tray(); }

}  // namespace app_lib::tray::tray_host
