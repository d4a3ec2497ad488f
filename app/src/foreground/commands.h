// Commands through which the pages drive the foreground gate.
#pragma once

#include "ipc/command_table.h"

namespace app_lib::foreground {

// Sets the gate; a return to the front also starts one cloud resume pass, not waited for.
void set_app_foreground(shell::AppHandle& app, bool foreground);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::foreground
