// The part of a window the X server draws (its bounding shape), set on the X window itself. GDK's
// own shape machinery re-applies a toplevel's shape as its clip on every change of its content,
// briefly leaving none, in which moments clicks fall through to the window below; a shape GDK
// does not know of stays exactly as set. Main thread only; nothing happens off X11.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <vector>

#include "shell/app_handle.h"

namespace app_lib::shell::window_shape {

// Only `area` (rounded rectangles in logical pixels of the window, their corners cut at device
// scale) is drawn; none: the whole window.
void set_drawn_area(GtkWidget* window, const std::optional<std::vector<RoundedRect>>& area);

}  // namespace app_lib::shell::window_shape
