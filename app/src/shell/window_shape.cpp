#include "shell/window_shape.h"

#include <gdk/gdkx.h>
// Last: Xlib's macros would clash with the names of the headers above.
#include <X11/extensions/shape.h>

namespace app_lib::shell::window_shape {

void set_drawn_area(GtkWidget* window, const std::optional<cairo_rectangle_int_t>& area) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return;
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  const Window xid = GDK_WINDOW_XID(gdk_window);
  if (!area) {
    XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  // The server counts device pixels.
  const int scale = gdk_window_get_scale_factor(gdk_window);
  XRectangle rect{static_cast<short>(area->x * scale), static_cast<short>(area->y * scale), static_cast<unsigned short>(area->width * scale),
                  static_cast<unsigned short>(area->height * scale)};
  XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, &rect, area->width > 0 && area->height > 0 ? 1 : 0, ShapeSet, Unsorted);
}

}  // namespace app_lib::shell::window_shape
