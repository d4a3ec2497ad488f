// The remaining commands whose handlers live in the shell: the recording's calendar event, the
// notification permission, the OpenRouter model list, the dictation hot-key state, the log
// console and the desktop's settings.
#pragma once

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::shell_commands {

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::shell_commands
