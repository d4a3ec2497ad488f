// The import commands of the pages: checking a file before an import, choosing one in the open-file
// dialog, and following or cancelling the running import.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>

#include "audio/import/import_files.h"
#include "ipc/command_table.h"
#include "shell/app_handle.h"

namespace app_lib::audio::import {

// Parses `createdAt` (its error is the answer), refuses with "Import already in progress" while an
// import runs, else starts the import task in the background and answers {"message": "Import
// started"} at once.
std::expected<nlohmann::json, std::string> start_import_audio_command(shell::AppHandle& app, std::string source_path, std::string title,
                                                                      std::optional<std::string> language,
                                                                      std::optional<std::string> model,
                                                                      std::optional<std::string> provider,
                                                                      std::optional<std::string> tag,
                                                                      std::optional<std::string> created_at);
std::expected<AudioFileInfo, std::string> validate_audio_file_command(const std::string& path);
// Null when the user closes the dialog without a choice.
std::expected<nlohmann::json, std::string> select_and_validate_audio_command(shell::AppHandle& app);
bool is_import_in_progress_command(shell::AppHandle& app);
// Fails with "No import in progress" when none runs.
std::expected<void, std::string> cancel_import_command(shell::AppHandle& app);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::audio::import
