// The Parakeet engine's commands and process-wide state.
#pragma once

#include <expected>
#include <string>

#include "shell/app_handle.h"
#include "shell/managed_state.h"

namespace app_lib::parakeet_engine::commands {

// The folder the Parakeet models live in; empty until start-up sets it.
extern shell::FolderSlot MODELS_DIR;

// Makes the engine over MODELS_DIR when none is made yet. This build has no engine to make.
std::expected<void, std::string> parakeet_init(shell::AppHandle& app);

}  // namespace app_lib::parakeet_engine::commands
