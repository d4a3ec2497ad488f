// The commands of the system-audio detector (start, stop, status), the list of devices the
// computer's own audio can be captured from, and the device-enumeration test.
#pragma once

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::audio::system_audio_commands {

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::audio::system_audio_commands
