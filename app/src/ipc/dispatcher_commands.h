// The commands of the command layer that only forward to a neighbour.
#pragma once

#include "ipc/command_table.h"

namespace app_lib::ipc {

void register_forwarding_commands(CommandTable& table);

}  // namespace app_lib::ipc
