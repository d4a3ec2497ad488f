// The privacy page's "Delete everything": the phrase and recording checks, then the wipe in the
// core (settings/privacy/wipe) with its progress sent to every window as "wipe-progress".
#pragma once

#include "ipc/command_table.h"

namespace app_lib::privacy::wipe {

// api_delete_everything; waits for the open database.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::privacy::wipe
