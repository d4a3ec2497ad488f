// Microphone fallback with hot swap: when the device monitor reports that the running recording's
// microphone is gone, the recording goes on with another microphone, without stopping and without
// losing the system audio. The fallback waits briefly for the sound server to settle on a new
// default input, plays 150 ms of silence on the recording's output device, and swaps the live
// recording's microphone stream for one on the new device. The pages hear of it through
// "mic-device-switched", "mic-swap-failed" and, at the third failure of a recording,
// "mic-recovery-exhausted". A fallback to another microphone is sticky: the lost device coming
// back is not taken back.
//
// The monitor of an output is never taken as the microphone: it records the other side of the
// call, not the user. With no microphone left, the recording keeps the microphone's side as an
// outage (its silence owed up to the return) and tells the pages "mic-device-lost"; when the lost
// device comes back it is opened again, and "mic-device-back" says so.
//
// Waits: 150 ms before the default input is read, 300 ms more while it still names the lost
// device; a failed swap is retried once after 500 ms; each swap waits 50 ms between closing the
// old stream and opening the new one.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/devices/device_monitor.h"
#include "audio/recording/recording_state.h"
#include "platform/audio_host.h"
#include "shell/app_handle.h"

namespace app_lib::audio::recording_manager {
class RecordingManager;
}

namespace app_lib::audio::recording_commands {

struct RecordingArea;

// Failed fallbacks after which a recording tries no more (RecordingArea::mic_fallback_failed_attempts
// counts them; RecordingArea::mic_swap_in_progress lets one fallback run at a time).
inline constexpr std::uint32_t kMaxFallbackAttempts = 3;

// What the event processor and the fallback run on.
struct HotSwapSeams {
  shell::Runtime* runtime = nullptr;  // the capture streams' run time
  std::shared_ptr<platform::audio_host::AudioHost> host;
  // Starts work that may wait (the event processor, each fallback); nothing waits for it.
  std::function<void(shell::Task)> spawn;
  // The fallback's own waits.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Plays the short silence on the named output (else the default output) before a swap.
  std::function<std::expected<void, std::string>(std::string speaker)> wake;
  // Sends an event to the pages.
  std::function<void(std::string_view name, const nlohmann::json& payload)> emit;
  // The recording's state the fallback acts on; none once its application has ended (the fallback
  // then finds no recording running).
  std::weak_ptr<RecordingArea> area;

  // The process-wide audio host, the application's run time and blocking pool, a thread sleep,
  // wake_audio_connection_for_swap, the application's events and its recording's state.
  static HotSwapSeams for_app(shell::AppHandle& app);
};

// The recording start's part, once the manager holds the recording's streams and its state names
// the recording's devices: starts the manager's device monitor on the state's microphone and
// system-audio devices, and the event processor on the monitor's events. Fails with the
// monitor's error ("No devices to monitor"); the recording goes on unwatched then.
std::expected<void, std::string> start_device_watch(shell::AppHandle& app, recording_manager::RecordingManager& manager);
std::expected<void, std::string> start_device_watch(HotSwapSeams seams, recording_manager::RecordingManager& manager);

// The microphone the recording lost with no other to take, while it waits for it to come back;
// nothing while a microphone records (or the recording has none).
std::optional<std::string> microphone_gone(shell::AppHandle& app, const std::shared_ptr<recording_state::RecordingState>& recording_state);
std::optional<std::string> microphone_gone(RecordingArea& area, const std::shared_ptr<recording_state::RecordingState>& recording_state);

// Starts the event processor of one recording: until the monitor's channel closes it starts a
// fallback for every disconnect of the microphone while that recording runs, opens the
// recording's microphone again when it reconnects, and only logs the rest (a lost system-audio
// device, another device's reconnect, a changed device list).
void spawn_device_event_processor(shell::AppHandle& app, device_monitor::EventReceiver events,
                                  std::shared_ptr<recording_state::RecordingState> recording_state);
void spawn_device_event_processor(HotSwapSeams seams, device_monitor::EventReceiver events,
                                  std::shared_ptr<recording_state::RecordingState> recording_state);

// Falls back from the lost microphone to the default input, for the recording of
// `recording_state`. Every outcome is a log line and, where the pages must know, an event.
void trigger_mic_fallback_to_default(const HotSwapSeams& seams, std::string lost_device,
                                     std::shared_ptr<recording_state::RecordingState> recording_state);

// Opens the recording's own microphone again after it came back (the server ended its stream when
// it went away), unless a fallback took another microphone meanwhile; waits for a fallback under
// way to finish first. A reopening that fails counts as a failed fallback.
void reopen_returned_microphone(const HotSwapSeams& seams, std::string device,
                                std::shared_ptr<recording_state::RecordingState> recording_state);

// Why a swap runs: a fallback to another microphone, or the lost one come back.
enum class SwapReason { Fallback, Return };

// One swap to `device_name` with one retry after 500 ms; on success "mic-device-switched" for a
// fallback, "mic-device-back" for a return the pages were told of as a loss; "mic-swap-failed"
// when the retry fails too while the recording still runs.
std::expected<void, std::string> perform_mic_hot_swap_task(const HotSwapSeams& seams, const std::string& device_name,
                                                           const std::shared_ptr<recording_state::RecordingState>& recording_state,
                                                           SwapReason reason = SwapReason::Fallback);

// One swap: takes the live recording's microphone stream out and stops it, opens a stream on
// `device_name` and installs it, unless the recording stopped or changed meanwhile. Fails with
// "Recording manager not available", "Recording stopped — aborting mic hot-swap", "Session changed
// before hot-swap — aborting", "Failed to create mic stream: {}", "Recording manager gone during
// hot-swap" or "Session changed during hot-swap — discarding stale mic stream".
std::expected<void, std::string> do_mic_swap(const HotSwapSeams& seams, const std::string& device_name,
                                             const std::shared_ptr<recording_state::RecordingState>& recording_state);

}  // namespace app_lib::audio::recording_commands
