// The write-up commands of the pages: start and cancel a write-up, read and save a meeting's
// outcome, detect a transcript's language and keep a meeting's summary languages.
#pragma once

#include "ipc/command_table.h"

namespace app_lib::summary::commands {

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::summary::commands
