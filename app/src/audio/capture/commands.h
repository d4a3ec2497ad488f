// The IPC commands of audio capture. The shell's own audio commands (the device list, the
// microphone check, whether the level display runs) live here; each module registers the rest:
// permissions, call_audio_permission, playback_monitor, system_audio_commands,
// simple_level_monitor and capture::system.
#pragma once

#include "ipc/command_table.h"

namespace app_lib::audio {

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::audio
