// The destination commands of the settings pages: list, create, change and the automatic-send rule.
#pragma once

#include "ipc/command_table.h"

namespace app_lib::webhooks::destination_commands {

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::webhooks::destination_commands
