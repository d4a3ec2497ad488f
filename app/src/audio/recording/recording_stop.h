// The recording stop: the sequence that ends the running recording (flush the pipeline at once,
// drain the live transcription, catch the lines that arrive meanwhile, unload the speech model,
// report the meeting's figures, save) and tells the pages with "recording-stopped".
//
// Two rules must stay true. No transcript line is lost: the worker is drained for as long as it
// makes progress, and the lines caught while the manager is out of its slot reach the saver
// before the save. And the stop always ends: every wait is bounded by StopLimits, every failure
// on the way is logged and passed over, and the stop fails only when "recording-stopped" cannot
// be sent.
//
// Lock order: the recording's stop lock (RecordingArea::stop_lock, held across the whole stop)
// before the ordinary locks of recording_commands, which are held only to take or copy.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/meeting.h"
#include "shell/app_handle.h"
#include "sync/clock.h"

namespace app_lib::audio::recording_manager {
class RecordingManager;
}

namespace app_lib::audio::recording_stop {

// Waits on `task` through `clock` for at most `limit`.
template <typename T>
bool wait_for_task(brisel_core::sync::Clock& clock, std::future<T>& task, std::chrono::steady_clock::duration limit) {
  return clock.wait_for_ready(limit, [&task](std::chrono::steady_clock::duration d) { return task.wait_for(d) == std::future_status::ready; });
}

// The bounds of the stop's waits.
struct StopLimits {
  // The drain: how often it looks at the worker's progress, how long without a finished chunk it
  // gives up, how long it waits after skipping, and how often the page sees the elapsed time.
  std::chrono::milliseconds drain_poll{2000};
  std::chrono::milliseconds drain_stall{300'000};
  std::chrono::milliseconds drain_abandon{30'000};
  std::chrono::milliseconds drain_progress{500};
  // Each read of the transcription and summary configuration.
  std::chrono::milliseconds config_read{30'000};
  // The pipeline's flush and end, and each per-source writer's end.
  std::chrono::milliseconds pipeline_end{30'000};
  std::chrono::milliseconds writer_end{30'000};
  // The device monitor's task, once told to stop.
  std::chrono::milliseconds monitor_end{5'000};
  // The save (last checkpoint, merge, files).
  std::chrono::milliseconds save{300'000};
};

// The transcription configuration as the stop needs it.
struct TranscriptConfig {
  std::string provider;
  std::string model;
};
// The summary model configuration as the stop needs it.
struct ModelConfig {
  std::string provider;
  std::string model;
};

// A speech engine as the stop unloads it.
struct EngineControl {
  std::function<std::optional<std::string>()> current_model;
  // True when a model was unloaded.
  std::function<bool()> unload_model;
};

// What the stop runs on besides the recording itself. Tests register their own as managed state;
// otherwise `defaults()`: the process-wide clock, the stored configurations, the process-wide engines, the
// dictation and analytics areas.
struct StopSeams {
  std::shared_ptr<brisel_core::sync::Clock> clock;
  StopLimits limits;
  // Nothing stored gives provider "parakeet", model "parakeet-tdt-0.6b-v3-int8".
  std::function<std::expected<TranscriptConfig, std::string>(shell::AppHandle&)> transcript_config;
  // Nothing stored gives none.
  std::function<std::expected<std::optional<ModelConfig>, std::string>(shell::AppHandle&)> model_config;
  std::function<bool(shell::AppHandle&)> is_dictation_active;
  // The engine in its process-wide slot, none when the slot is empty.
  std::function<std::optional<EngineControl>(shell::AppHandle&)> whisper_engine;
  std::function<std::optional<EngineControl>(shell::AppHandle&)> parakeet_engine;
  // Blocking; unloads whatever the Tolmar engine holds.
  std::function<void(shell::AppHandle&)> unload_tolmar;
  std::function<std::expected<void, std::string>(shell::AppHandle&, const analytics::MeetingEnded&)> track_meeting_ended;

  static StopSeams defaults();
};

// The registered seams, or the defaults.
const StopSeams& stop_seams(shell::AppHandle& app);

// Finishes the stopped recording's files (the last checkpoint, "audio.mp4", "transcripts.json",
// "metadata.json" completed, "recording-saved") with the active duration the stop took.
std::expected<void, std::string> save_recording_only(shell::AppHandle& app, recording_manager::RecordingManager& manager);

// The program ends while a recording runs (it is not stopped): the audio its checkpoint writer
// holds goes to disk, so that the next start recovers the meeting up to here. Nothing running,
// nothing done; a failure is logged.
void keep_running_recording_for_recovery(shell::AppHandle& app);

}  // namespace app_lib::audio::recording_stop

namespace app_lib::audio::recording_commands {
// Stops the running recording and saves it; succeeds at once when none runs. May take minutes.
std::expected<void, std::string> stop_recording(shell::AppHandle& app, std::string save_path);
}  // namespace app_lib::audio::recording_commands
