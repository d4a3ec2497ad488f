// The commands the pages use on a running recording without starting or stopping it: pause and
// resume, the live queries (state and durations, meeting name, folder, transcript so far), the
// consent hold (arm, state, release, discard) and the live notes and markers.
//
// Each holds the recording's manager slot (RecordingArea::manager) only to act on the manager or to copy out what
// it needs, never across a wait; so none of them interleaves with the moments at which a start
// puts the manager in or a stop takes it out. Lock order: the manager slot, then the hold's gate,
// then the checkpoint writer, then the notes journal.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/app_handle.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::audio::recording_live {

// {"active_duration", "current_pause_duration", "is_active", "is_paused", "is_recording",
// "recording_duration", "total_pause_duration"}: durations in seconds, null when absent.
nlohmann::json get_recording_state(shell::AppHandle& app);
std::optional<std::string> get_recording_meeting_name(shell::AppHandle& app);
std::optional<std::string> get_meeting_folder_path(shell::AppHandle& app);
// The transcript lines so far, as a JSON array.
nlohmann::json get_transcript_history(shell::AppHandle& app);

// The consent hold: arm for the next start; the state as the pages see it; release (answers the
// seconds that were held; "No recording in progress"); discard.
void recording_arm_persistence_hold(shell::AppHandle& app, bool armed);
nlohmann::json recording_persistence_state(shell::AppHandle& app);
std::expected<double, std::string> recording_release_persistence_hold(shell::AppHandle& app);
void recording_discard_held(shell::AppHandle& app);

// Where the journal of notes and markers may be written: the meeting folder, none while a
// consent hold holds the recording; "No recording in progress".
std::expected<std::optional<std::filesystem::path>, std::string> journal_folder(shell::AppHandle& app);
std::expected<void, std::string> recording_add_note(shell::AppHandle& app, double t, std::string text);
std::expected<void, std::string> recording_add_marker(shell::AppHandle& app, double t);
// The recording's consent record, once confirmed, so that a reload of the pages keeps it; fails
// with "The consent record does not read: {}" or "No recording in progress".
std::expected<void, std::string> recording_set_consent(shell::AppHandle& app, nlohmann::json consent);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::audio::recording_live

namespace app_lib::audio::recording_commands {

// Whether a recording runs and is paused.
bool is_recording_paused(shell::AppHandle& app);

// Pause and resume of the running recording; "No recording manager found" or "No recording is
// currently active" when there is nothing to change.
std::expected<void, std::string> pause_recording(shell::AppHandle& app);
std::expected<void, std::string> resume_recording(shell::AppHandle& app);

}  // namespace app_lib::audio::recording_commands
