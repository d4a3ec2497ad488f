// Transcribing the part of a recording that its transcript does not cover yet: from 2 s before the
// covered point to the end, the new lines appended without repeating what the transcript says and
// the coverage moved to the end of the recording. On this device it runs in the re-transcription
// slot; a meeting processed in Brisel Cloud is handed to the cloud job queue instead.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/common.h"
#include "database/pool.h"
#include "shell/app_handle.h"
#include "sync/cancel_token.h"


namespace app_lib::ipc {
class CommandTable;
}
namespace brisel_core::sync {
class Clock;
}

namespace app_lib::record_flow::transcribe_rest {

// The engine on this device that transcribes the rest.
enum class RestEngine { Whisper, Parakeet, Tolmar };

// The engine for the stored transcription provider (exact names; none means Whisper). A provider
// that is not on this device fails with "Transcribing the rest needs a transcription model on this
// device. Choose Whisper, Parakeet or the Danish model in Settings."
std::expected<RestEngine, std::string> engine_for_provider(const std::optional<std::string>& provider);

// Where the rest starts: 2 s before the covered point, never before 0 (0 without one).
double cut_point(std::optional<double> covered_until);

// Appends `lines` (milliseconds on the recording's time line) after what the meeting's transcript
// covers, dropping repeats and overlaps, and in the same transaction clears the failure note and
// raises the coverage to `audio_duration`. Confidences are found by each kept line's start.
// Answers the number of lines inserted, or "Failed to read the transcript: {}", "Failed to start
// transaction: {}", "Failed to insert transcript: {}", "Failed to record the coverage: {}" or
// "Failed to commit transaction: {}" with nothing written.
std::expected<std::size_t, std::string> append_scored_lines(brisel_core::database::Pool& pool, const std::string& meeting_id,
                                                            std::optional<double> covered_until, double audio_duration,
                                                            const std::vector<audio::common::RecognisedPiece>& lines,
                                                            const audio::common::ConfidenceTable& confidences);

// Rewrites the folder's transcripts.json from the meeting's rows; failures are only logged.
void rewrite_transcripts_json(brisel_core::database::Pool& pool, const std::string& meeting_id, const std::filesystem::path& folder);

// The device task's work: decodes, keeps the samples from the cut point, finds and transcribes the
// speech there and appends it; then rewrites transcripts.json and the Markdown file. Answers the
// number of lines appended. Cancel checks fail with "Transcription cancelled". The save holds the
// meeting's write lock, writes into the folder the meeting has at that moment, and stores nothing
// once `stopped` (the run's work claim) was cancelled by an erasure.
std::expected<std::size_t, std::string> run(shell::AppHandle& app, const std::string& meeting_id, const std::filesystem::path& folder,
                                            std::optional<double> covered_until, const std::optional<std::string>& language,
                                            double audio_duration, RestEngine engine, const brisel_core::sync::CancelToken* stopped = nullptr);

// The meetings whose rest is still to be transcribed on this device: a saved folder, partial, and
// a reason after which the rest can simply be transcribed. A run of the rest commits its lines and
// its coverage together, so one that a quit, a kill or a crash cut off leaves its meeting among
// these. Newest first. Blocks on the database and each recording's header.
std::vector<std::string> cut_off_rests(brisel_core::database::Pool& pool);

// Once per start, on the blocking pool: transcribes the rest of each of `cut_off_rests`, one after
// another, each once the slot is free and its own run has ended, with the language preference.
// Gives up what is left at the application's end, while a recording runs or when meetings are
// processed in Brisel Cloud (whose job queue resumes its own jobs); the next start resumes them.
void resume_cut_off_rests(shell::AppHandle& app, brisel_core::database::Pool& pool, brisel_core::sync::Clock& clock);

// api_transcribe_rest {meetingId, language?, summaryLanguage?}.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::record_flow::transcribe_rest
