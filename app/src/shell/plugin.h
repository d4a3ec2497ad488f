// A plugin of the desktop shell: a named area whose commands the pages call as
// "plugin:<name>|<command>", and which may hook into the shell when the application is built.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>
#include <vector>

#include "ipc/command.h"

namespace app_lib::shell {

class DesktopShell;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called once while the application is built, before the event loop runs.
  virtual void attach(DesktopShell&) {}
  // Runs one of the plugin's commands for the page of the window `window_label`.
  virtual ipc::Reply invoke(std::string_view command, const nlohmann::json& args, std::string_view window_label);
};

using Plugins = std::vector<std::unique_ptr<Plugin>>;

}  // namespace app_lib::shell
