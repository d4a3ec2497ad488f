// The notification manager and the managed slot that holds it while notifications run.
#pragma once

#include <memory>
#include <shared_mutex>

namespace app_lib::notifications::manager {

class NotificationManager;

// Registered empty at start; filled when notifications start.
struct NotificationManagerSlot {
  std::shared_mutex lock;
  std::shared_ptr<NotificationManager> manager;
};

}  // namespace app_lib::notifications::manager
