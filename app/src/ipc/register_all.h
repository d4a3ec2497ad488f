// Every command of every module that is built, in one table.
#pragma once

#include "ipc/command_table.h"

namespace app_lib::ipc {

// Registers every command of every module that is built.
void register_all_commands(CommandTable& table);

}  // namespace app_lib::ipc
