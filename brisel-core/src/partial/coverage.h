// How far a meeting's transcript reaches compared with its recording, and why it stops early.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"

namespace brisel_core::partial {

// Derived on every request, never stored.
struct Coverage {
  // How far the transcript reaches in seconds: the larger of the stored covered-until and the
  // latest line end, whichever exist.
  std::optional<double> covered_until;
  std::optional<double> audio_duration;  // seconds; none without a usable folder or duration
  std::optional<std::string> reason;     // present exactly when partial
  std::optional<std::string> folder_path;
  // The recording runs more than 10 s past covered_until (0 when there is none).
  bool partial = false;
};

// Builds the coverage from the stored facts.
Coverage build_coverage(std::optional<std::string> folder_path, std::optional<double> audio_duration, std::optional<double> stored_covered_until,
                        std::optional<double> latest_line_end, const std::optional<std::string>& stored_note);

// The meeting's coverage: its row, its latest line end and the duration of the recording in its
// folder. Blocks on the database and the file (run it on the blocking pool). Fails with "Session
// not found" or "Failed to load the transcript coverage: {cause}"; a recording that cannot be
// measured only leaves the duration out.
std::expected<Coverage, std::string> load_coverage(database::Pool& pool, std::string_view meeting_id);

// Why the transcript stops early: nothing when not partial; the stored note, trimmed, when it has
// text; otherwise "The transcription stopped before the end of the recording.".
std::optional<std::string> failure_reason(const std::optional<std::string>& stored_note, bool partial);

// Whether the rest of the recording can simply be transcribed later: true for no reason, and for
// the reasons that do not blame the engine (compared exactly, letter case included).
bool is_resumable(const std::optional<std::string>& reason);

// The note the recording stop leaves when it gave up waiting for the live transcription.
std::string drain_stalled_reason();

// The length of the recording in the meeting folder, in seconds: from the file's header, else
// from "duration_seconds" of the folder's metadata.json. None when there is no recording file.
// Blocks on the file system.
std::optional<double> audio_duration_for_folder(const std::filesystem::path& folder);

}  // namespace brisel_core::partial
