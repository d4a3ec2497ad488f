/*
 * Cuts a window's minimum and opening sizes to the room its monitor has. The uncut sizes are kept
 * on the window itself, and the first call, the map event and a monitor change all run the same
 * fit over them. Because each fit measures the room again and starts from the uncut sizes, an
 * earlier cut is undone when a larger monitor comes.
 */
#include "shell/window_fit.h"

#include <algorithm>

namespace app_lib::shell::window_fit {
namespace {

constexpr auto kWanted = "brisel-wanted-size";

struct Wanted {
  int min_width, min_height, width, height;
};

// The work area the window is shown in, less its frame (none known before it is mapped).
bool room_for(GtkWindow* window, int& width, int& height) {
  GtkWidget* widget = GTK_WIDGET(window);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const bool shown = gdk && gdk_window_is_visible(gdk);
  // GDK returns null when no monitor is marked primary; the first monitor then stands in.
  GdkMonitor* monitor = shown ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return false;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  width = area.width;
  height = area.height;
  if (shown) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    // The frame extents include title bar and borders, so what exceeds the window's own size is
    // the frame. A work area 540 high with a 37 pixel title bar leaves 503, and a minimum of 600
    // is cut to that.
    width -= std::max(0, frame.width - gdk_window_get_width(gdk));
    height -= std::max(0, frame.height - gdk_window_get_height(gdk));
  }
  return width > 0 && height > 0;
}

void fit(GtkWindow* window) {
  const auto* wanted = static_cast<const Wanted*>(g_object_get_data(G_OBJECT(window), kWanted));
  if (!wanted) return;
  int room_width = wanted->min_width, room_height = wanted->min_height;
  const bool known = room_for(window, room_width, room_height);
  GdkGeometry hints{};
  hints.min_width = known ? std::min(wanted->min_width, room_width) : wanted->min_width;
  hints.min_height = known ? std::min(wanted->min_height, room_height) : wanted->min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (!known) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && gdk_window_is_visible(gdk)) {
    // Shown larger than the room it has (the frame was not known when it opened): brought within.
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    if (gtk_window_get_resizable(window) && (width > room_width || height > room_height)) {
      gtk_window_resize(window, std::min(width, room_width), std::min(height, room_height));
    }
  } else {
    // The default size counts only until the window is first shown, hence the resize in the other
    // branch.
    gtk_window_set_default_size(window, std::min(wanted->width, room_width), std::min(wanted->height, room_height));
  }
}

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer) {
  fit(GTK_WINDOW(widget));
  // FALSE lets the remaining map-event handlers run.
  return FALSE;
}

void on_monitors_changed(GdkScreen*, gpointer window) { fit(GTK_WINDOW(window)); }

}  // namespace

void keep_within_work_area(GtkWindow* window, int min_width, int min_height, int width, int height) {
  // Stored before the first fit, which does nothing without it. The window owns the copy and
  // deletes it when it ends or the sizes are replaced.
  g_object_set_data_full(G_OBJECT(window), kWanted, new Wanted{min_width, min_height, width, height},
                         [](gpointer data) { delete static_cast<Wanted*>(data); });
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  // Let go of with the window.
  g_signal_connect_object(gtk_widget_get_screen(GTK_WIDGET(window)), "monitors-changed", G_CALLBACK(on_monitors_changed), window,
                          GConnectFlags(0));
  fit(window);
}

}  // namespace app_lib::shell::window_fit
