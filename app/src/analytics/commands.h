// The analytics commands of the pages: create and remove the client in the slot, identify the
// user, open and close the analytics session, and send events. They store nothing.
#pragma once

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::analytics::commands {

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::analytics::commands
