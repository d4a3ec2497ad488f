/*
 * Answers the pages' notification commands by passing them to the one notification manager kept in
 * a shared slot. The slot may be empty: most commands then fail with a fixed message, while the
 * settings can still be read from their store and the test command first fills the slot.
 * Operations on the manager run under the slot's shared lock, and the exclusive lock is taken only
 * to put a new manager in. Failures travel back as text, mostly with a prefix naming the step that
 * failed.
 */
#include "notifications/commands.h"

#include <nlohmann/json.hpp>

#include "ipc/command_kit.h"
#include "log/log.h"
#include "notifications/notification_system.h"

namespace app_lib::notifications::commands {
namespace {

constexpr auto kTarget = "app_lib::notifications::commands";
constexpr auto kNotInitialized = "Notification manager not initialized";

using manager::NotificationManager;
using manager::NotificationManagerSlot;
using manager::NotificationStats;
using settings::NotificationSettings;
using Slot = ipc::State<NotificationManagerSlot>;

// Runs `op` on the slot's manager while the slot is read-locked; "Notification manager not
// initialized" while it is empty.
template <typename Op>
auto with_manager(NotificationManagerSlot& slot, Op op) -> decltype(op(std::declval<NotificationManager&>())) {
  // Held until `op` returns, so the manager cannot be replaced under it. Several operations may
  // hold it at once, so the lock does not keep them apart from each other. An `op` must not fill
  // the slot itself: the exclusive lock would wait for this one.
  std::shared_lock lock(slot.lock);
  if (!slot.manager) return std::unexpected(std::string(kNotInitialized));
  return op(*slot.manager);
}

// The failure of a manager operation under the command's own prefix.
template <typename T>
std::expected<T, std::string> prefixed(std::expected<T, std::string> result, const char* prefix) {
  // The prefix carries its own colon and blank, as in "Failed to set consent: " followed by the
  // reason; a success passes through unchanged.
  if (!result) return std::unexpected(prefix + result.error());
  return result;
}

std::expected<NotificationStats, std::string> get_notification_stats(Slot slot) {
  return with_manager(*slot, [](NotificationManager& m) -> std::expected<NotificationStats, std::string> { return m.get_stats(); });
}

// Fills an empty slot, gives consent, asks for permission and then shows the test notification, in
// that order. Only a missing manager or the showing itself makes the command fail.
std::expected<void, std::string> test_notification_with_auto_consent(shell::AppHandle& app, Slot slot) {
  brisel_core::log::info(kTarget, "Testing notification with automatic consent");
  bool empty = false;
  {
    std::shared_lock lock(slot->lock);
    // Only noted here, with the lock released before the initialization below, which takes the
    // same lock exclusively and would otherwise wait for its own caller.
    empty = !slot->manager;
  }
  if (empty) {
    if (auto started = initialize_notification_manager_manual(app, *slot); !started) {
      return std::unexpected("Failed to initialize manager: " + started.error());
    }
  }
  std::shared_lock lock(slot->lock);
  // Looked at again because the slot was unlocked between the initialization and this point.
  if (!slot->manager) return std::unexpected(std::string("Manager still not initialized"));
  NotificationManager& m = *slot->manager;
  // A failure of this step or the next is logged and passed over, so the answer to the page is the
  // outcome of the test notification alone.
  if (auto consent = m.set_consent(true); !consent) brisel_core::log::error(kTarget, "Failed to set consent: {}", consent.error());
  if (auto permission = m.request_permission(); !permission) {
    brisel_core::log::error(kTarget, "Failed to request permission: {}", permission.error());
  }
  return prefixed(m.show_test_notification(), "Failed to show test notification: ");
}

std::expected<void, std::string> clear_notifications(Slot slot) {
  brisel_core::log::info(kTarget, "Clearing all notifications");
  return with_manager(*slot, [](NotificationManager& m) -> std::expected<void, std::string> {
    // Nothing the bridge might report is looked at, so this command fails only on an empty slot.
    m.bridge().clear_all_notifications();
    return {};
  });
}

std::expected<void, std::string> set_notification_consent(Slot slot, bool consent) {
  brisel_core::log::info(kTarget, "Setting notification consent: {}", consent);
  // Capturing by reference is sound here and in the commands below, because with_manager runs the
  // operation before it returns and does not keep it.
  return with_manager(*slot, [&](NotificationManager& m) { return prefixed(m.set_consent(consent), "Failed to set consent: "); });
}

std::expected<void, std::string> set_manual_dnd(Slot slot, bool enabled) {
  brisel_core::log::info(kTarget, "Setting manual DND mode: {}", enabled);
  return with_manager(*slot, [&](NotificationManager& m) { return prefixed(m.set_manual_dnd(enabled), "Failed to set manual DND: "); });
}

std::expected<bool, std::string> get_system_dnd_status(Slot slot) {
  // The system's own do-not-disturb state is not read on this platform.
  return with_manager(*slot, [](NotificationManager&) -> std::expected<bool, std::string> { return false; });
}

std::expected<bool, std::string> is_dnd_active(Slot slot) {
  return with_manager(*slot, [](NotificationManager& m) -> std::expected<bool, std::string> { return m.is_dnd_active(); });
}

std::expected<void, std::string> show_test_notification(Slot slot) {
  brisel_core::log::info(kTarget, "Showing test notification");
  return with_manager(*slot, [](NotificationManager& m) { return prefixed(m.show_test_notification(), "Failed to show test notification: "); });
}

std::expected<void, std::string> show_notification(Slot slot, types::Notification notification) {
  brisel_core::log::info(kTarget, "Showing a custom notification");
  return with_manager(*slot, [&](NotificationManager& m) {
    // The notification is moved out of this command's own parameter, which works because
    // with_manager calls the operation at most once.
    return prefixed(m.show_notification(std::move(notification)), "Failed to show notification: ");
  });
}

std::expected<bool, std::string> request_notification_permission(Slot slot) {
  brisel_core::log::info(kTarget, "Requesting notification permission");
  return with_manager(*slot, [](NotificationManager& m) { return prefixed(m.request_permission(), "Failed to request permission: "); });
}

std::expected<void, std::string> set_notification_settings(Slot slot, NotificationSettings settings) {
  brisel_core::log::info(kTarget, "Setting notification settings");
  return with_manager(*slot, [&](NotificationManager& m) { return prefixed(m.update_settings(settings), "Failed to update settings: "); });
}

// Unlike the other getters, it does not need a manager: with an empty slot it loads the settings
// from the store, and fails only if the store cannot be opened or read.
std::expected<NotificationSettings, std::string> get_notification_settings(shell::AppHandle& app, Slot slot) {
  brisel_core::log::info(kTarget, "Getting notification settings");
  {
    std::shared_lock lock(slot->lock);
    // Leaves with the manager's own settings while the lock is held; the slower way through the
    // store runs after the lock is released.
    if (slot->manager) return slot->manager->get_settings();
  }
  brisel_core::log::info(kTarget, "Notification manager not yet initialized, reading settings directly");
  auto store = settings::ConsentManager::create(app);
  if (!store) return std::unexpected("Failed to access notification settings: " + store.error());
  return prefixed(store->load_settings(), "Failed to load notification settings: ");
}

// Adapts the command's state handle to the plain slot reference that the function takes, which the
// test command also calls directly.
std::expected<void, std::string> initialize_manual_command(shell::AppHandle& app, Slot slot) {
  return initialize_notification_manager_manual(app, *slot);
}

// Ready only when a notification service is there too: a manager alone would take every
// notification and none would show.
bool is_ready_command(shell::AppHandle& app, Slot slot) {
  if (!is_notification_system_ready(*slot)) return false;
  auto plugin = app.state().get<shell::NotificationPlugin>();
  // Without a registered plugin there is no service to ask, and the manager's state alone decides.
  return !plugin || plugin->service_ready();
}

}  // namespace

// Builds a manager and initializes it, but puts it in no slot: the caller must store it. If the
// initialization fails, the half-made manager is dropped and the bare reason returned, for the
// caller to prefix.
std::expected<std::shared_ptr<NotificationManager>, std::string> initialize_notification_manager(shell::AppHandle& app) {
  brisel_core::log::info(kTarget, "Initializing notification manager...");
  auto made = NotificationManager::create(app);
  if (!made) return made;
  if (auto ready = (*made)->initialize(); !ready) return std::unexpected(ready.error());
  brisel_core::log::info(kTarget, "Notification manager initialized successfully");
  return made;
}

// A filled slot counts as success and is left as it is, so repeated calls do not rebuild the
// manager.
std::expected<void, std::string> initialize_notification_manager_manual(shell::AppHandle& app, NotificationManagerSlot& slot) {
  brisel_core::log::info(kTarget, "Manual initialization of notification manager requested");
  {
    std::shared_lock lock(slot.lock);
    if (slot.manager) return {};
  }
  // Done with no lock held, so commands that read the slot are not kept waiting while the manager
  // starts.
  auto made = initialize_notification_manager(app);
  if (!made) {
    brisel_core::log::error(kTarget, "Failed to initialize notification manager manually: {}", made.error());
    // Prefixes add up on the way out: a reason "X" reaches the page from the test command as
    // "Failed to initialize manager: Failed to initialize notification manager: X".
    return std::unexpected("Failed to initialize notification manager: " + made.error());
  }
  {
    // Waits until the operations running under the shared lock have ended.
    std::unique_lock lock(slot.lock);
    slot.manager = std::move(*made);
  }
  brisel_core::log::info(kTarget, "Notification manager initialized successfully via manual command");
  return {};
}

bool is_notification_system_ready(NotificationManagerSlot& slot) {
  std::shared_lock lock(slot.lock);
  // A manager in the slot is not enough; it must also report itself initialized. An empty slot
  // gives false.
  return slot.manager && slot.manager->is_initialized();
}

std::string notification_permission_state(shell::AppHandle& app) {
  auto plugin = app.state().get<shell::NotificationPlugin>();
  // With no plugin registered there is nobody to ask, and the answer is "granted".
  return plugin ? plugin->permission_state() : std::string("granted");
}

// Ties each command name to its handler. Where a handler takes a value besides the app and the
// slot, the last text names it and matches the handler's parameter, such as "consent" or
// "enabled".
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("start_notification_system", Mode::Async, Area::Notifications, start_notification_system));
  // The names the pages call differ from the handlers here and in the next line, since the
  // functions of those names take a plain slot reference.
  table.add(ipc::command("initialize_notification_manager_manual", Mode::Async, Area::Notifications, initialize_manual_command));
  table.add(ipc::command("is_notification_system_ready", Mode::Async, Area::Notifications, is_ready_command));
  table.add(ipc::command("get_notification_stats", Mode::Async, Area::Notifications, get_notification_stats));
  table.add(ipc::command("test_notification_with_auto_consent", Mode::Async, Area::Notifications, test_notification_with_auto_consent));
  table.add(ipc::command("clear_notifications", Mode::Async, Area::Notifications, clear_notifications));
  table.add(ipc::command("set_notification_consent", Mode::Async, Area::Notifications, set_notification_consent, "consent"));
  table.add(ipc::command("set_manual_dnd", Mode::Async, Area::Notifications, set_manual_dnd, "enabled"));
  table.add(ipc::command("get_system_dnd_status", Mode::Async, Area::Notifications, get_system_dnd_status));
  table.add(ipc::command("is_dnd_active", Mode::Async, Area::Notifications, is_dnd_active));
  table.add(ipc::command("show_test_notification", Mode::Async, Area::Notifications, show_test_notification));
  table.add(ipc::command("show_notification", Mode::Async, Area::Notifications, show_notification, "notification"));
  table.add(ipc::command("request_notification_permission", Mode::Async, Area::Notifications, request_notification_permission));
  table.add(ipc::command("set_notification_settings", Mode::Async, Area::Notifications, set_notification_settings, "settings"));
  table.add(ipc::command("get_notification_settings", Mode::Async, Area::Notifications, get_notification_settings));
}

}  // namespace app_lib::notifications::commands
