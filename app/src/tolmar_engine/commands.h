// The Danish engine's commands for the pages.
#pragma once

#include <expected>
#include <string>

#include "engines/tolmar.h"
#include "ipc/command_table.h"
#include "shell/app_handle.h"

namespace app_lib::tolmar_engine {

// Which files of "tolmar-v5-tiny" are present; "No app data directory" when the data folder
// cannot be resolved. Touches nothing.
std::expected<brisel_core::engines::tolmar::Status, std::string> tolmar_status(shell::AppHandle& app);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::tolmar_engine
