// Opening the desktop's own settings, where the user grants what the program needs.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::utils {

// The command that opens the desktop's settings at the page closest to `pane` (a pane name of the
// form "Privacy_Microphone"): the first settings program that `available` accepts. The pane text
// itself never reaches the command: known panes map to fixed pages, others open the settings' start.
std::optional<std::vector<std::string>> settings_command(std::string_view pane, const std::function<bool(std::string_view)>& available);

// Starts the settings program without waiting for it; "Failed to open system settings: {}" when
// there is none or it cannot be started.
std::expected<void, std::string> open_system_settings(std::string_view pane);

}  // namespace app_lib::utils
