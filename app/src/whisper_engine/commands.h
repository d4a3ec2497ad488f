// The Whisper engine's commands and process-wide state.
#pragma once

#include "shell/managed_state.h"

namespace app_lib::whisper_engine::commands {

// The folder the Whisper models live in; empty until start-up sets it.
extern shell::FolderSlot MODELS_DIR;

}  // namespace app_lib::whisper_engine::commands
