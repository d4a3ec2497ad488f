// Starting the notification system: at launch once onboarding is complete, and when the pages
// ask at its end. Fills the notification-manager slot with a manager that has consent and the
// permission recorded.
#pragma once

#include "shell/app_handle.h"

namespace app_lib {

// Does nothing when the slot already holds a manager; failures are logged and leave it empty.
void start_notification_system_inner(shell::AppHandle& app);

// The command: runs the start-up and answers null whatever happened.
void start_notification_system(shell::AppHandle& app);

}  // namespace app_lib
