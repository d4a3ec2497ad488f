// Process-wide flags of the recording commands, and the recording area's entry points that the
// shell's own commands and the tray call.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <string>

#include "shell/app_handle.h"

namespace app_lib::audio::recording_commands {

// True while a recording runs: set once the start has it running, cleared by the stop.
extern std::atomic<bool> IS_RECORDING;
// True while a stop is under way.
extern std::atomic<bool> IS_RECORDING_STOPPING;

// Starts a recording with the named devices (the preferred or default ones where none is named);
// "Recording already in progress" while one runs. Refreshes the tray itself, also after a failure.
std::expected<void, std::string> start_recording_with_devices_and_meeting(shell::AppHandle& app, std::optional<std::string> mic_device_name,
                                                                          std::optional<std::string> system_device_name,
                                                                          std::optional<std::string> meeting_name);

// Starts a recording on the devices the recording area chooses; otherwise as above.
std::expected<void, std::string> start_recording_with_meeting_and_platform(shell::AppHandle& app, std::optional<std::string> meeting_name,
                                                                           std::optional<std::string> platform);

// Stops the running recording and saves it; succeeds at once when none runs. May take minutes.
std::expected<void, std::string> stop_recording(shell::AppHandle& app, std::string save_path);

// Whether a recording runs and is paused.
bool is_recording_paused();

// Pause and resume of the running recording; "No recording manager found" or "No recording is
// currently active" when there is nothing to change.
std::expected<void, std::string> pause_recording(shell::AppHandle& app);
std::expected<void, std::string> resume_recording(shell::AppHandle& app);

}  // namespace app_lib::audio::recording_commands
