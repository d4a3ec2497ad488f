#include "notifications/notification_system.h"

#include "log/log.h"
#include "notifications/commands.h"

namespace app_lib {
namespace {
constexpr auto kNotificationSystemTarget = "app_lib";
}  // namespace

void start_notification_system_inner(shell::AppHandle& app) {
  brisel_core::log::info(kNotificationSystemTarget, "Initializing notification system...");
  auto slot = app.state().get<notifications::manager::NotificationManagerSlot>();
  if (!slot) {
    // The shell registers the slot before anything can start notifications; a process without it
    // has nowhere to keep a manager.
    brisel_core::log::error(kNotificationSystemTarget, "Failed to initialize notification manager: the notification manager slot is not registered");
    return;
  }
  {
    std::shared_lock lock(slot->lock);
    if (slot->manager) return;
  }
  auto made = notifications::commands::initialize_notification_manager(app);
  if (!made) {
    brisel_core::log::error(kNotificationSystemTarget, "Failed to initialize notification manager: {}", made.error());
    return;
  }
  auto& manager = **made;
  if (auto consent = manager.set_consent(true); !consent) brisel_core::log::error(kNotificationSystemTarget, "Failed to set initial consent: {}", consent.error());
  if (auto permission = manager.request_permission(); !permission) {
    brisel_core::log::error(kNotificationSystemTarget, "Failed to request initial permission: {}", permission.error());
  }
  {
    // A manager another start stored meanwhile is replaced; both wrote the same file.
    std::unique_lock lock(slot->lock);
    slot->manager = std::move(*made);
  }
  brisel_core::log::info(kNotificationSystemTarget, "Notification system initialized with default permissions");
}

void start_notification_system(shell::AppHandle& app) { start_notification_system_inner(app); }

}  // namespace app_lib
