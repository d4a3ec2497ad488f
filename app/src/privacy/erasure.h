// The privacy page's erasure commands: the search for a person's name, the erasure itself and the list
// of erasure receipts. The work is in the core (settings/privacy); these hand it the open database.
#pragma once

#include "ipc/command_table.h"

namespace app_lib::privacy::erasure {

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::privacy::erasure
