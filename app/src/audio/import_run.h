// The import itself: a transcript file becomes a meeting with its lines (and its named speakers);
// a recording is copied into a new meeting folder and transcribed. Called by the import task.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "database/date_time.h"
#include "shell/app_handle.h"

namespace app_lib::audio::import {

// What a successful import gives back; sent as the "import-complete" payload.
struct ImportResult {
  std::string meeting_id;
  std::string title;
  std::size_t segments_count = 0;
  double duration_seconds = 0.0;
};
void to_json(nlohmann::json& j, const ImportResult& result);

// The transcript branch: reads and parses the file, creates the meeting folder under
// `recordings_folder`, keeps the original as source.<ext> (lower case), stores the meeting with
// its lines and the speakers the file names (exact names), and writes the folder's files.
std::expected<ImportResult, std::string> run_transcript_import(shell::AppHandle& app, const std::filesystem::path& recordings_folder,
                                                               const std::filesystem::path& source, const std::string& title,
                                                               std::optional<brisel_core::database::DateTimeUtc> created_at);

// The name of the copied recording: audio.<extension as written>, or audio.mp4.
std::string recording_copy_name(const std::filesystem::path& source);

// The recording branch transcribed on this device: creates the meeting folder under
// `recordings_folder`, copies the source to audio.<ext>, transcribes it with the engine of
// `provider` and stores the meeting. A cancel after the copy removes the folder ("Import
// cancelled").
std::expected<ImportResult, std::string> run_recording_import_on_device(shell::AppHandle& app, const std::filesystem::path& recordings_folder,
                                                                        const std::filesystem::path& source, const std::string& title,
                                                                        const std::optional<std::string>& language,
                                                                        const std::optional<std::string>& model,
                                                                        const std::optional<std::string>& provider,
                                                                        std::optional<brisel_core::database::DateTimeUtc> created_at);

}  // namespace app_lib::audio::import
