/*
 * Answers with a failure naming plugin and command, the fallback for unhandled commands.
 */
#include "shell/plugin.h"

namespace app_lib::shell {

ipc::Reply Plugin::invoke(std::string_view command, const nlohmann::json&, std::string_view) {
  return ipc::fail("Command plugin:" + std::string(name()) + "|" + std::string(command) + " not found");
}

}  // namespace app_lib::shell
