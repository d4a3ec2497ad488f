// Why the database could not be opened at start-up, in the words of the window that says so.
#pragma once

#include <filesystem>
#include <optional>

#include "database/manager.h"
#include "shell/app_handle.h"
#include "shell/problem_notice.h"

namespace app_lib::database::startup_problem {

// The notice for an open of `data_folder` that failed with `error`: what is wrong in plain words,
// where the files are, and what was copied (`report`).
shell::ProblemNotice describe(const std::filesystem::path& data_folder, const brisel_core::database::DbError& error,
                              const brisel_core::database::OpenReport& report);

// Keeps the notice of this start-up's failed open, for the orderly stop to show.
void remember(shell::AppHandle& app, shell::ProblemNotice notice);
// The remembered notice, once; nothing when the start-up did not fail in the database.
std::optional<shell::ProblemNotice> take(shell::AppHandle& app);

}  // namespace app_lib::database::startup_problem
