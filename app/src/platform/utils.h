// Opening the desktop's own settings, where the user grants what the program needs.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::utils {

// What opening the sound settings answers where no program for them is found: what to install.
inline constexpr std::string_view kNoSoundSettings =
    "Failed to open system settings: no sound settings program was found on this computer. Install pavucontrol (PulseAudio "
    "Volume Control) to choose a microphone and set its level, or open your desktop's own sound settings.";

// The desktops XDG_CURRENT_DESKTOP names, in its order (empty when it is unset).
std::vector<std::string> current_desktops();

// The command that opens the desktop's settings at the page closest to `pane` (a pane name of the
// form "Privacy_Microphone"; the microphone and call-audio panes ask for the sound settings): the
// first program `available` accepts that has that page, looked for on the running `desktops`
// first (GNOME, Budgie, KDE Plasma, Cinnamon, MATE, LXQt, Xfce), then pavucontrol, then another
// desktop's that runs outside it. The pane text itself never reaches the command: known panes map
// to fixed pages, others open the settings' start.
std::optional<std::vector<std::string>> settings_command(std::string_view pane, const std::vector<std::string>& desktops,
                                                         const std::function<bool(std::string_view)>& available);

// Starts the settings program without waiting for it; "Failed to open system settings: {}" when it
// cannot be started, kNoSoundSettings when no sound settings are found, and "Failed to open system
// settings: no settings program was found" for the other panes.
std::expected<void, std::string> open_system_settings(std::string_view pane);

}  // namespace app_lib::utils
