// The privacy page's audit trail of one meeting: the core's trail (settings/privacy/audit) over
// the open database, its time now from the application's clock.
#pragma once

#include "ipc/command_table.h"

namespace app_lib::privacy::audit {

// api_get_audit_trail; waits for the open database.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::privacy::audit
