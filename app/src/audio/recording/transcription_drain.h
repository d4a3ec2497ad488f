// The drain of the live transcription at the stop: the stop waits for the worker for as long as
// it keeps finishing chunks, shows the page how long it has waited, and gives up (skipping the
// rest) after a long stretch without a finished chunk, so that the stop always ends. The user may
// give up earlier with skip_transcription_drain.
#pragma once

#include <cstdint>
#include <expected>
#include <future>
#include <optional>
#include <string>

#include "audio/recording/recording_stop.h"
#include "shell/app_handle.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::audio::transcription_drain {

// Waits for the worker task (none: nothing to wait for). Emits the detailed
// "recording-shutdown-progress" every progress interval; after the stall limit without a finished
// chunk it skips the rest, waits the abandon limit at most, records the reason and emits
// "transcription-drain-stalled".
void drain(shell::AppHandle& app, std::optional<std::future<void>> task, const recording_stop::StopSeams& seams);

// The answer of skip_transcription_drain and the payload of "transcription-drain-stalled".
struct SkipTranscriptionResult {
  std::uint64_t pending_chunks = 0;
  bool audio_saved = false;
};
void to_json(nlohmann::json& out, const SkipTranscriptionResult& result);

// The user gives up on the rest of the transcription while the stop drains it.
std::expected<SkipTranscriptionResult, std::string> skip_transcription_drain(shell::AppHandle& app);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::audio::transcription_drain
