// The notification library is opened at the first notification, not at program start (see
// process/deferred_forward.h): the desktop side's, like the plugin that calls it
// (shell/notification_plugin.cpp).
#include <libnotify/notify.h>

#include "process/deferred_forward.h"

namespace {

BRISEL_DEFERRED_LIBRARY(notify_library, "libnotify.so.4")

}  // namespace

// Without the library notifications do not start, which the caller reports.
BRISEL_DEFERRED_FORWARD(notify_library, notify_init, 1, FALSE)
BRISEL_DEFERRED_FORWARD(notify_library, notify_is_initted, 0, FALSE)
BRISEL_DEFERRED_FORWARD(notify_library, notify_notification_new, 3, nullptr)
BRISEL_DEFERRED_FORWARD(notify_library, notify_notification_set_hint_string, 3, )
BRISEL_DEFERRED_FORWARD(notify_library, notify_notification_show, 2, FALSE)
BRISEL_DEFERRED_FORWARD(notify_library, notify_notification_close, 2, FALSE)
BRISEL_DEFERRED_FORWARD(notify_library, notify_uninit, 0, )
BRISEL_DEFERRED_FORWARD(notify_library, notify_get_server_caps, 0, nullptr)
BRISEL_DEFERRED_FORWARD(notify_library, notify_notification_add_action, 6, )
BRISEL_DEFERRED_FORWARD(notify_library, notify_notification_set_timeout, 2, )
