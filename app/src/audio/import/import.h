// What an import stores when it ends: the meeting row with its transcript lines, and the meeting
// folder's metadata.json; and the audio file a meeting is given later, added to that file.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "audio/common.h"
#include "database/date_time.h"
#include "database/pool.h"

namespace app_lib::audio::import {

// The log target of every file of the module.
inline constexpr char kTarget[] = "app_lib::audio::import";

// The application's single import slot, in its managed state from the first use.
struct ImportSlot {
  // True while an import holds the slot: claimed by the import task with a compare-and-set,
  // released after its final event.
  std::atomic<bool> in_progress{false};
  // A cancel request for the running import; cleared when the next import claims the slot.
  std::atomic<bool> cancelled{false};
  // The same request as the token the import's waits on Brisel Cloud watch; renewed by the claim.
  common::RunCancel cancel;
};
ImportSlot& import_slot(shell::AppHandle& app);

// Stores a new meeting ("meeting-<uuid>", source "import", created at `created_at` or now) and its
// lines, in order, in one transaction: either all of it is stored or nothing. `covered_until` is
// how far into the recording the transcription looked (seconds), when it looked at the recording.
// Answers the meeting id, or "DB error: {}", "Failed to start transaction: {}", "Failed to create
// meeting: {}", "Failed to insert transcript: {}" or "Failed to commit transaction: {}".
std::expected<std::string, std::string> create_meeting_with_transcripts(brisel_core::database::Pool& pool, const std::string& title,
                                                                        const std::string& folder_path,
                                                                        const std::vector<api::api::TranscriptSegment>& segments,
                                                                        std::optional<brisel_core::database::DateTimeUtc> created_at,
                                                                        std::optional<double> covered_until = std::nullopt);

// Writes the metadata.json of an imported meeting, replacing any earlier one; "created_at" and
// "completed_at" are `created_at`, or now. A duration that is not finite is written as null.
std::expected<void, std::string> write_import_metadata(const std::filesystem::path& folder, const std::string& meeting_id,
                                                       const std::string& meeting_name, double duration_seconds,
                                                       const std::optional<std::string>& audio_file, const std::string& source,
                                                       std::optional<brisel_core::database::DateTimeUtc> created_at);

// Records the meeting's audio file in its metadata.json, keeping every other key. The duration is
// written unless the file already states a positive one. A missing or damaged file is started
// afresh; a file holding JSON that is not an object is written back unchanged.
std::expected<void, std::string> record_audio_in_metadata(const std::filesystem::path& folder, const std::string& audio_file,
                                                          double duration_seconds);

}  // namespace app_lib::audio::import
