// The tray's indicator library, with the four it brings, is opened at its first call, not at program
// start: the tray is made by the set-up, after the first window has asked for its page. See
// process/deferred_forward.h.
#include <libayatana-appindicator/app-indicator.h>

#include "process/deferred_forward.h"

namespace {

BRISEL_DEFERRED_LIBRARY(indicator_library, "libayatana-appindicator3.so.1")

}  // namespace

// Without the library the tray is not made (a null indicator), and nothing is shown.
BRISEL_DEFERRED_FORWARD(indicator_library, app_indicator_new, 3, nullptr)
BRISEL_DEFERRED_FORWARD(indicator_library, app_indicator_set_icon_full, 3, )
BRISEL_DEFERRED_FORWARD(indicator_library, app_indicator_set_menu, 2, )
BRISEL_DEFERRED_FORWARD(indicator_library, app_indicator_set_secondary_activate_target, 2, )
BRISEL_DEFERRED_FORWARD(indicator_library, app_indicator_set_status, 2, )
BRISEL_DEFERRED_FORWARD(indicator_library, app_indicator_set_title, 2, )
