// Listeners that turn two back-end events into notifications while the user is not looking at
// the application: a finished import, and a recording a call interrupted.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "notifications/types.h"
#include "shell/app_handle.h"

namespace app_lib::notifications::events {

// Registers both listeners for the life of the process.
void listen(shell::AppHandle& app);

// The import notification's title and body: the trimmed name (or "Your import") followed by
// " is imported", and "The transcript is ready to read.".
std::pair<std::string, std::string> import_finished_copy(std::string_view title);

// Hands one notification to the manager; an absent or empty slot and a failure are only logged.
void show(shell::AppHandle& app, types::Notification notification);

}  // namespace app_lib::notifications::events
