// The import itself: a transcript file becomes a meeting with its lines (and its named speakers);
// a recording is copied into a new meeting folder and transcribed. Called by the import task.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/jobs.h"
#include "cloud/speakers.h"
#include "database/date_time.h"
#include "database/pool.h"
#include "shell/app_handle.h"

namespace brisel_core::sync {
class Clock;
}

namespace app_lib::audio::import {

// What a successful import gives back; sent as the "import-complete" payload.
struct ImportResult {
  std::string meeting_id;
  std::string title;
  std::size_t segments_count = 0;
  double duration_seconds = 0.0;
};
void to_json(nlohmann::json& j, const ImportResult& result);

// What an import works with besides its request: where new meeting folders go, how a cloud job's
// speakers are stored, and the clock a cloud job polls by. `import_env` gives an ImportEnv the
// application state manages (tests place one there), else the application's own: the default
// recordings folder, `speakers::apply`, and the managed clock or the system's.
struct ImportEnv {
  using ApplySpeakers = std::function<std::expected<brisel_core::cloud::speakers::ApplyCounts, std::string>(
      brisel_core::database::Pool&, std::string_view, const std::vector<brisel_core::cloud::speakers::SpeakerLine>&,
      const std::vector<brisel_core::cloud::CloudSpeaker>&, bool)>;
  std::filesystem::path recordings_folder;
  ApplySpeakers apply_speakers;
  std::shared_ptr<brisel_core::sync::Clock> clock;
};
ImportEnv import_env(shell::AppHandle& app);

// Stores a cloud job's speakers (by the remember-voices switch) and its outcome on the meeting,
// once the meeting's lines are stored; failures are only logged.
void store_cloud_extras(shell::AppHandle& app, const ImportEnv& env, const std::shared_ptr<brisel_core::database::Pool>& pool,
                        const std::string& meeting_id, const brisel_core::cloud::jobs::JobOutput& output);

// The import: "Source file not found: {}" when the source cannot be read; a transcript file (srt,
// vtt, txt in any case) goes to the transcript branch, anything else to the recording branch.
std::expected<ImportResult, std::string> run_import(shell::AppHandle& app, const ImportEnv& env, const std::filesystem::path& source,
                                                    const std::string& title, const std::optional<std::string>& language,
                                                    const std::optional<std::string>& model, const std::optional<std::string>& provider,
                                                    std::optional<brisel_core::database::DateTimeUtc> created_at);

// The transcript branch: reads and parses the file, creates the meeting folder under
// `recordings_folder`, keeps the original as source.<ext> (lower case), stores the meeting with
// its lines and the speakers the file names (exact names), and writes the folder's files.
std::expected<ImportResult, std::string> run_transcript_import(shell::AppHandle& app, const std::filesystem::path& recordings_folder,
                                                               const std::filesystem::path& source, const std::string& title,
                                                               std::optional<brisel_core::database::DateTimeUtc> created_at);

// The name of the copied recording: audio.<extension as written>, or audio.mp4.
std::string recording_copy_name(const std::filesystem::path& source);

// The recording branch: creates the meeting folder under the env's recordings folder, copies the
// source to audio.<ext>, and has it transcribed by Brisel Cloud when meetings are processed there,
// else on this device with the engine of `provider`; then stores the meeting. A cancel after the
// copy removes the folder ("Import cancelled").
std::expected<ImportResult, std::string> run_recording_import(shell::AppHandle& app, const ImportEnv& env,
                                                                        const std::filesystem::path& source, const std::string& title,
                                                                        const std::optional<std::string>& language,
                                                                        const std::optional<std::string>& model,
                                                                        const std::optional<std::string>& provider,
                                                                        std::optional<brisel_core::database::DateTimeUtc> created_at);

}  // namespace app_lib::audio::import
