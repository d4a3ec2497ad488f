/*
 * Turns rounded rectangles in logical pixels into device-pixel rectangles and hands them to the X
 * server in one request, which replaces the window's earlier bounding shape.
 */
#include "shell/window_shape.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <climits>

#include "shell/drawn_area.h"
// Last: Xlib's macros would clash with the names of the headers above.
#include <X11/extensions/shape.h>

namespace app_lib::shell::window_shape {

void set_drawn_area(GtkWidget* window, const std::optional<std::vector<RoundedRect>>& area) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  // Until the widget is realized it has no GDK window, and the call leaves nothing set.
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return;
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  const Window xid = GDK_WINDOW_XID(gdk_window);
  if (!area) {
    // A None mask removes the shape. An empty list differs: it sets zero rectangles, so nothing is
    // drawn.
    XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  // The server counts device pixels.
  std::vector<XRectangle> rects;
  for (const auto& p : drawn_area::device_pixels(*area, gdk_window_get_scale_factor(gdk_window))) {
    // XRectangle holds 16-bit fields: unclamped, an x of 40000 would wrap to -25536.
    rects.push_back(XRectangle{static_cast<short>(std::clamp(p.x, SHRT_MIN, SHRT_MAX)), static_cast<short>(std::clamp(p.y, SHRT_MIN, SHRT_MAX)),
                               static_cast<unsigned short>(std::min(p.width, USHRT_MAX)), static_cast<unsigned short>(std::min(p.height, USHRT_MAX))});
  }
  XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet, Unsorted);
}

}  // namespace app_lib::shell::window_shape
