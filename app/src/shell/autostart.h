#pragma once

// Opening at login: an XDG autostart entry ("<config>/autostart/<identifier>.desktop") that starts
// this program when the user logs in. The entry on disk is the truth; nothing else records it.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/plugin.h"

namespace app_lib::shell {

class Autostart {
 public:
  // `folder` is the desktop's autostart folder; `program` the executable the entry starts.
  Autostart(std::expected<std::filesystem::path, std::string> folder, std::filesystem::path program);
  // The folder from XDG_CONFIG_HOME (or ~/.config) and this process's own executable.
  static Autostart from_environment();

  std::expected<bool, std::string> is_enabled() const;
  std::expected<void, std::string> enable() const;
  std::expected<void, std::string> disable() const;

  // The entry's file; an error when no folder could be determined.
  std::expected<std::filesystem::path, std::string> entry() const;

 private:
  std::expected<std::filesystem::path, std::string> folder_;
  std::filesystem::path program_;
};

// The entry's text for `program`, with the path quoted as an Exec line requires.
std::string autostart_entry_text(const std::filesystem::path& program);

// The "autostart" plugin: enable, disable and is_enabled.
std::unique_ptr<Plugin> autostart_plugin(Autostart autostart);

}  // namespace app_lib::shell
