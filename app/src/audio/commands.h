// The IPC commands of audio capture: devices, permissions, system-audio detection and capture
// tests, output information and the level display.
#pragma once

#include "ipc/command_table.h"

namespace app_lib::audio {

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::audio
