// A window never larger than the screen can show: its smallest size, and the size it opens at,
// are cut to the work area of the monitor it is on (the primary one until it is shown), less its
// frame. A minimum larger than the work area (960 x 600 points on a 1920 x 1080 screen at scale
// 2) would otherwise leave part of the window, and of its page, beyond the screen's edge.
#pragma once

#include <gtk/gtk.h>

namespace app_lib::shell::window_fit {

// Applies the sizes to `window` now, and again once it is mapped (its frame known) and whenever
// the monitors change. Main thread.
void keep_within_work_area(GtkWindow* window, int min_width, int min_height, int width, int height);

}  // namespace app_lib::shell::window_fit
