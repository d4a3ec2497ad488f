// Storing a re-transcription: the lines in one transaction, then the folder's two files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "audio/retranscription/retranscription.h"
#include "shell/app_handle.h"
#include "sync/cancel_token.h"

namespace app_lib::audio::retranscription {

// The recording's name as metadata.json notes it: the path's last part, or "audio.mp4" when that
// is not UTF-8.
std::string audio_file_name(const std::filesystem::path& audio);

// Notes a re-transcription in the folder's metadata.json: a missing file is made with its ten
// keys; an object keeps its other keys, takes the new duration, times, status and transcript file
// and loses "detected_summary_language"; JSON that is not an object is written back as it was.
// A file that cannot be read or parsed is an error and stays untouched.
std::expected<void, std::string> write_retranscription_metadata(const std::filesystem::path& folder, const std::string& meeting_id,
                                                                const std::string& audio_file, double duration_seconds);

// Replaces every line of the meeting with `segments` and clears its failure note, in one
// transaction; then rewrites transcripts.json and metadata.json (their failures only warn) in the
// folder the meeting has now (`folder` only when it has none stored). Holds the meeting's write
// lock throughout; once `stopped` (the run's work claim) is cancelled by an erasure it saves
// nothing and fails with the erasure's text.
// Fails with "App state not available", "DB error: {}", "Failed to start transaction: {}",
// "Failed to delete existing transcripts: {}", "Failed to insert transcript: {}" or "Failed to
// commit transaction: {}", leaving the old lines and the files as they were.
std::expected<RetranscriptionResult, std::string> save_retranscription(shell::AppHandle& app, const std::string& meeting_id,
                                                                       const std::vector<api::api::TranscriptSegment>& segments,
                                                                       const std::optional<std::string>& language,
                                                                       const std::filesystem::path& folder,
                                                                       const std::filesystem::path& audio, double duration_seconds,
                                                                       const brisel_core::sync::CancelToken* stopped = nullptr);

}  // namespace app_lib::audio::retranscription
