// The vocabulary commands of the settings page (list, add, rename, remove) and the session page's
// likely replacements for a line's doubtful word.
#pragma once

#include "ipc/command_table.h"

namespace app_lib::dictionary::commands {

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::dictionary::commands
