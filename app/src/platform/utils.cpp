#include "platform/utils.h"

#include <map>

#include "platform/process.h"

namespace app_lib::utils {

std::optional<std::vector<std::string>> settings_command(std::string_view pane, const std::function<bool(std::string_view)>& available) {
  // GNOME's pages for what the panes ask about; the desktop has no separate gate for them.
  static const std::map<std::string_view, std::string_view> kGnomePages = {
      {"Privacy_Microphone", "sound"},
      {"Privacy_AudioCapture", "sound"},
      {"Privacy_Calendars", "online-accounts"},
      {"Privacy_ListenEvent", "keyboard"},
  };
  if (available("gnome-control-center")) {
    std::vector<std::string> command{"gnome-control-center"};
    if (auto page = kGnomePages.find(pane); page != kGnomePages.end()) command.emplace_back(page->second);
    return command;
  }
  for (const char* program : {"systemsettings", "xfce4-settings-manager"}) {
    if (available(program)) return std::vector<std::string>{program};
  }
  return std::nullopt;
}

std::expected<void, std::string> open_system_settings(std::string_view pane) {
  auto command = settings_command(pane, platform::process::on_path);
  if (!command) return std::unexpected(std::string("Failed to open system settings: no settings program was found"));
  if (auto started = platform::process::spawn_detached(*command); !started) {
    return std::unexpected("Failed to open system settings: " + started.error());
  }
  return {};
}

}  // namespace app_lib::utils
