// The shell's recording commands (start, stop and the questions the pages poll), and the one
// place through which the shell and the tray reach the recording area.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app_handle.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib {

using Outcome = std::expected<void, std::string>;
using OptionalText = std::optional<std::string>;

// The recording area's calls as the shell and the tray make them. Tests register their own as
// managed state; otherwise the recording area's functions are used.
struct RecordingCalls {
  std::function<bool(shell::AppHandle&)> is_recording;
  std::function<bool(shell::AppHandle&)> is_paused;
  // Recordings started so far: a new value means a new recording.
  std::function<std::uint64_t(shell::AppHandle&)> start_count;
  std::function<Outcome(shell::AppHandle&, OptionalText mic, OptionalText system, OptionalText meeting)> start_with_devices_and_meeting;
  std::function<Outcome(shell::AppHandle&, OptionalText meeting, OptionalText platform)> start_with_meeting_and_platform;
  std::function<Outcome(shell::AppHandle&, std::string save_path)> stop;
  std::function<Outcome(shell::AppHandle&)> pause;
  std::function<Outcome(shell::AppHandle&)> resume;

  static RecordingCalls defaults();
};

// The registered calls, or the recording area's own.
const RecordingCalls& recording_calls(shell::AppHandle& app);

// The start entry that picks the path: the default devices when no device is named, else the
// named ones. Passes the path's error on unchanged; checks nothing itself.
Outcome start_recording_with_devices_and_meeting(shell::AppHandle& app, OptionalText mic, OptionalText system, OptionalText meeting);

// The answer of get_transcription_status.
struct TranscriptionStatus {
  std::uint64_t chunks_in_queue = 0;
  bool is_processing = false;
  std::uint64_t last_activity_ms = 0;
};
void to_json(nlohmann::json& out, const TranscriptionStatus& status);

// The argument of stop_recording: {"save_path": text} or [text].
struct RecordingArgs {
  std::string save_path;
};
void from_json(const nlohmann::json& in, RecordingArgs& args);

namespace recording_control {
void register_commands(ipc::CommandTable& table);
}

}  // namespace app_lib
