// The notification commands: the settings, consent, permission and do-not-disturb, test and
// custom notifications, status questions, and creating the manager on request.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "ipc/command_table.h"
#include "notifications/manager.h"
#include "shell/app_handle.h"

namespace app_lib::notifications::commands {

// A manager created and initialised, not stored anywhere yet.
std::expected<std::shared_ptr<manager::NotificationManager>, std::string> initialize_notification_manager(shell::AppHandle& app);

// Creates, initialises and stores a manager unless the slot holds one; records no consent and
// asks no permission of its own. Fails with "Failed to initialize notification manager: " and the
// reason; the slot stays empty then.
std::expected<void, std::string> initialize_notification_manager_manual(shell::AppHandle& app, manager::NotificationManagerSlot& slot);

// Whether a manager is in the slot and initialised.
bool is_notification_system_ready(manager::NotificationManagerSlot& slot);

// The plugin's permission state as a lower-case word; "granted" on this platform.
std::string notification_permission_state(shell::AppHandle& app);

// Every notification command but `notification_permission_state`, which the shell's commands
// declare; `start_notification_system` included.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::notifications::commands
