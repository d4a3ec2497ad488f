// The meeting-data commands: saving a finished recording as a meeting, the meeting list and one
// meeting's details, paging and searching lines, and the records they exchange with the pages.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "audio/transcript_line.h"
#include "database/pool.h"
#include "ipc/command_table.h"
#include "shell/app_handle.h"

namespace app_lib::state {
struct AppState;
}

namespace app_lib::api::api {

// Reads one line as the pages send it: an object (unknown keys ignored, optional ones may be null)
// or an array of the ten values in field order. The error describes the first field that failed.
std::expected<TranscriptSegment, std::string> parse_segment(const nlohmann::json& value);

// The cleaning every saved line goes through: an uncertain word is kept only when all three of its
// fields are there and point at that word in the text; a confidence that is not finite is dropped
// and a finite one is clamped to 0..1.
void clean_segment(TranscriptSegment& segment);

// What the post-save step calls out to. Each member defaults to the application's own; tests
// replace them to drive each outcome. Replacing is not thread-safe against running saves.
struct PostSaveSeams {
  // Whether a cloud job should start for the new meeting (no job in flight, cloud processing on
  // and connected, uncovered recording beyond 10 s).
  std::function<bool(shell::AppHandle&, brisel_core::database::Pool&, const std::string&)> should_start_cloud_job;
  std::function<std::expected<void, std::string>(shell::AppHandle&, state::AppState&, const std::string&, const std::optional<std::string>&)>
      start_cloud_job;
  std::function<bool(const std::string&)> cloud_job_in_flight;
  std::function<bool(shell::AppHandle&)> diarization_models_ready;
  std::function<std::expected<void, std::string>(shell::AppHandle&, const std::string&)> start_diarization;
  // Sends the one-time "transcription.completed" webhook.
  std::function<void(brisel_core::database::Pool&, const std::string&, const std::string&)> dispatch_completed_webhook;
  // Moves the transcription failure noted during the recording into the meeting row.
  std::function<void(shell::AppHandle&, brisel_core::database::Pool&, const std::string&)> persist_pending_failure;
};
PostSaveSeams& post_save_seams();
// Puts back the application's own seams.
void reset_post_save_seams();

// Decides who separates the speakers of a meeting just saved and answers its status:
// "pending", "unavailable" or "failed". Never fails.
std::string post_save_processing(shell::AppHandle& app, state::AppState& state, const std::string& meeting_id,
                                 const std::optional<std::string>& summary_language);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::api::api
