// The set-up hook: brings every area of the application up, in order, once the event loop is ready.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "database/pool.h"

#include "shell/app_handle.h"

namespace app_lib::setup {

// Runs on the main thread. Ends the application with a failure code when it cannot go on.
void run(shell::AppHandle& app);

// Puts `<data folder>/models` into an engine's models slot, creating the folder when nothing
// exists at that path. Returns false when the folder could not be created (the slot is untouched).
bool set_models_dir(const std::filesystem::path& app_data_dir, shell::FolderSlot& slot, const char* log_target,
                    const char* message_prefix);

// Notes the meetings whose outcome attempt a previous run left pending within the last day, then
// marks every pending attempt failed; returns the noted meetings (empty on failure).
std::vector<std::string> reconcile_interrupted_outcomes(brisel_core::database::Pool& pool);

// Hands `<resources>/templates` to the outcome templates.
void set_templates_dir(shell::AppHandle& app);

}  // namespace app_lib::setup
