/*
 * Keeps a recording going when its microphone disappears, by moving it to the default input.
 * start_device_watch starts the monitor and spawns a loop over its events; a microphone disconnect
 * spawns a fallback, which waits, picks the replacement, wakes the output and swaps the stream,
 * trying the swap at most twice. MIC_SWAP_IN_PROGRESS admits one fallback at a time, and
 * MIC_FALLBACK_FAILED_ATTEMPTS stops new ones at the limit. The recording can end during the
 * waits, so the state it began with is passed along and checked again before streams are touched.
 */
#include "audio/capture/mic_fallback.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <thread>

#include "audio/capture/audio_wake.h"
#include "audio/devices/configuration.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_manager.h"
#include "audio/capture/stream.h"
#include "log/log.h"

namespace app_lib::audio::recording_commands {

// Taken by trigger_mic_fallback_to_default and cleared by SwapInProgress.
// perform_mic_hot_swap_task neither takes nor checks it, so a direct caller of that function is
// not held off by a running fallback.
std::atomic<bool> MIC_SWAP_IN_PROGRESS{false};
// Counts failed fallbacks, not failed swap tries: the two tries within one
// perform_mic_hot_swap_task add one at most. A completed fallback sets it back to 0.
std::atomic<std::uint32_t> MIC_FALLBACK_FAILED_ATTEMPTS{0};

namespace {

using namespace std::chrono_literals;
using device_monitor::DeviceEvent;
using device_monitor::DeviceMonitorType;
using recording_state::RecordingState;

// Waited before the default input is first read. If that still names the lost device,
// kStillLostWait follows, so the second reading comes at least 450 ms after the fallback began.
constexpr std::chrono::milliseconds kSettleWait = 150ms;
constexpr std::chrono::milliseconds kStillLostWait = 300ms;
constexpr std::chrono::milliseconds kRetryWait = 500ms;
constexpr std::chrono::milliseconds kReleaseWait = 50ms;

void emit_switched(const HotSwapSeams& seams, const std::string& device) {
  seams.emit("mic-device-switched", nlohmann::json{{"device_name", device}});
}

// The device named depends on the step that failed: the lost one when no default input could be
// settled on, the replacement when the swap itself failed.
void emit_swap_failed(const HotSwapSeams& seams, const std::string& device, const std::string& error) {
  seams.emit("mic-swap-failed", nlohmann::json{{"device_name", device}, {"error", error}});
}

// One more failed fallback; the one that reaches the limit tells the pages that no more will be
// tried. The add is atomic, so only one fallback ever sees the count go from 2 to 3.
void count_failed_attempt(const HotSwapSeams& seams, const std::string& lost) {
  // fetch_add returns the count before the add, hence the comparison with one less than the limit.
  if (MIC_FALLBACK_FAILED_ATTEMPTS.fetch_add(1) == kMaxFallbackAttempts - 1) {
    seams.emit("mic-recovery-exhausted", nlohmann::json{{"device_name", lost}});
  }
}

// Keeps a failed query and the absence of a default input apart only by their text; the caller
// treats both as a failed fallback.
std::expected<std::string, std::string> default_input_name(platform::audio_host::AudioHost& host) {
  auto device = host.default_input_device();
  if (!device) return std::unexpected(device.error());
  if (!*device) return std::unexpected(std::string("No default input device found"));
  return (*device)->name;
}

// An error and a missing output both come back as nothing, because the swap goes on without an
// output name.
std::optional<std::string> default_output_name(platform::audio_host::AudioHost& host) {
  auto device = host.default_output_device();
  if (!device || !*device) return std::nullopt;
  return (*device)->name;
}

// Clears MIC_SWAP_IN_PROGRESS however the fallback ends.
struct SwapInProgress {
  // Creating the guard does not take the flag. It may be created only after the flag was won, or
  // its end would clear the flag of another fallback.
  SwapInProgress() = default;
  // A copy would clear the flag when it is destroyed, while the first guard is still holding it.
  SwapInProgress(const SwapInProgress&) = delete;
  SwapInProgress& operator=(const SwapInProgress&) = delete;
  ~SwapInProgress() { MIC_SWAP_IN_PROGRESS.store(false); }
};

// Which input to fall back to: the default input once it no longer names the lost device. An
// error has been reported (logged, sent and counted) already; nothing means the recording ended
// meanwhile.
std::optional<std::string> settled_default_input(const HotSwapSeams& seams, const std::string& lost,
                                                 const std::shared_ptr<RecordingState>& state) {
  auto current = default_input_name(*seams.host);
  if (!current) {
    brisel_core::log::error(kTarget, "[MIC_FALLBACK] Failed to query default input device: {}", current.error());
    emit_swap_failed(seams, lost, "Failed to query default input: " + current.error());
    count_failed_attempt(seams, lost);
    return std::nullopt;
  }
  // Devices are told apart by name. If 'A' was lost and the default is already 'B', 'B' is
  // returned without the longer wait.
  if (*current != lost) return *current;

  brisel_core::log::warn(kTarget, "[MIC_FALLBACK] Default input still reports disconnected device '{}' — retrying after 300ms", lost);
  seams.sleep(kStillLostWait);
  // The recording may have ended during the wait; this return sends no event and leaves the
  // failure count alone.
  if (!session_live(state)) {
    brisel_core::log::info(kTarget, "[MIC_FALLBACK] Session no longer live after retry wait — aborting fallback for '{}'", lost);
    return std::nullopt;
  }
  current = default_input_name(*seams.host);
  if (!current) {
    brisel_core::log::error(kTarget, "[MIC_FALLBACK] Failed to re-query default input device: {}", current.error());
    emit_swap_failed(seams, lost, "Failed to re-query default input: " + current.error());
    count_failed_attempt(seams, lost);
    return std::nullopt;
  }
  // There is no third reading: a default that still names the lost device makes this fallback a
  // counted failure, and the next disconnect event starts afresh.
  if (*current == lost) {
    brisel_core::log::error(kTarget, "[MIC_FALLBACK] Default input still '{}' after retry — aborting fallback", lost);
    emit_swap_failed(seams, lost, "System default input still reports disconnected device after retry");
    count_failed_attempt(seams, lost);
    return std::nullopt;
  }
  return *current;
}

// Wakes the recording's output before the swap; a failure only costs the wake.
void pre_swap_wake(const HotSwapSeams& seams, const std::shared_ptr<RecordingState>& state) {
  // The device woken is the one stored in the recording's state, which need not be the default
  // output at this moment.
  const auto system = state->get_system_device();
  if (!system) {
    brisel_core::log::debug(kTarget, "[MIC_FALLBACK] No system device recorded — skipping pre-swap wake");
    return;
  }
  if (auto woken = seams.wake(system->name); woken) {
    brisel_core::log::info(kTarget, "[MIC_FALLBACK] Pre-swap audio wake completed");
  } else {
    brisel_core::log::warn(kTarget, "[MIC_FALLBACK] Pre-swap audio wake failed: {} — proceeding anyway", woken.error());
  }
}

// From the first wait to the end, with MIC_SWAP_IN_PROGRESS held.
void fall_back(const HotSwapSeams& seams, const std::string& lost, const std::shared_ptr<RecordingState>& state) {
  brisel_core::log::info(kTarget, "[MIC_FALLBACK] Starting fallback from disconnected device '{}'", lost);
  // The wait comes before the default input is read, since right after a disconnect the system may
  // still name the device that went away.
  seams.sleep(kSettleWait);
  if (!session_live(state)) {
    brisel_core::log::info(kTarget, "[MIC_FALLBACK] Session no longer live after wait — aborting fallback for '{}'", lost);
    return;
  }
  const auto replacement = settled_default_input(seams, lost, state);
  // Nothing more to report here: settled_default_input has already told of a failure, and an ended
  // recording needs no event.
  if (!replacement) return;

  brisel_core::log::info(kTarget, "[MIC_FALLBACK] Falling back '{}' → '{}'", lost, *replacement);
  pre_swap_wake(seams, state);
  // Asked once more because the wake takes time of its own, and past this point the current
  // microphone stream is taken down.
  if (!session_live(state)) {
    brisel_core::log::info(kTarget, "[MIC_FALLBACK] Recording stopping — aborting fallback for '{}'", lost);
    return;
  }

  if (auto swapped = perform_mic_hot_swap_task(seams, *replacement, state); swapped) {
    brisel_core::log::info(kTarget, "[MIC_FALLBACK] Fallback complete: now recording via '{}'", *replacement);
    // Only failures without a success between them add up to the limit: two failures, a success
    // and two more failures leave the count at 2, and fallbacks are still tried.
    MIC_FALLBACK_FAILED_ATTEMPTS.store(0);
  } else {
    brisel_core::log::error(kTarget, "[MIC_FALLBACK] Fallback swap failed: {}", swapped.error());
    // A swap that failed because the recording ended is no failure of this recording.
    if (session_live(state)) count_failed_attempt(seams, lost);
  }
}

void handle_event(const std::shared_ptr<HotSwapSeams>& seams, const DeviceEvent& event, const std::shared_ptr<RecordingState>& state) {
  // Events can still arrive while a recording is being stopped. Ignoring them here keeps a
  // disconnect during the stop from starting a swap.
  if (!IS_RECORDING.load() || IS_RECORDING_STOPPING.load()) {
    brisel_core::log::info(kTarget, "[DEVICE_EVENTS] Recording stopped — ignoring event: {}", event.debug());
    return;
  }
  const auto type = device_monitor::device_monitor_type_name(event.device_type);
  switch (event.kind) {
    case DeviceEvent::Kind::DeviceDisconnected:
      brisel_core::log::info(kTarget, "[DEVICE_EVENTS] Device disconnected: '{}' ({})", event.device_name, type);
      // A lost system-audio device is only noted: there is nothing to fall back to.
      if (event.device_type == DeviceMonitorType::Microphone) {
        // Runs as a task of its own because a fallback sleeps and opens devices, which would hold
        // up the events behind it. The task owns a share of the seams and of the state, so the
        // references passed on stay valid until it ends.
        seams->spawn([seams, lost = event.device_name, state] { trigger_mic_fallback_to_default(*seams, lost, state); });
      }
      break;
    case DeviceEvent::Kind::DeviceReconnected:
      brisel_core::log::info(kTarget, "[DEVICE_EVENTS] Device reconnected: '{}' ({}) — staying on current mic (fallback is sticky)",
                             event.device_name, type);
      break;
    case DeviceEvent::Kind::DeviceListChanged:
      brisel_core::log::debug(kTarget, "[DEVICE_EVENTS] Device list changed");
      break;
  }
}

}  // namespace

// The functions built here keep plain pointers to the app handle and its runtime, so both must
// outlive every task that holds these seams. The sleep blocks its thread, which is why tasks go to
// spawn_blocking.
HotSwapSeams HotSwapSeams::for_app(shell::AppHandle& app) {
  shell::Runtime* runtime = &app.runtime();
  shell::AppHandle* handle = &app;
  auto host = platform::audio_host::default_host();
  return HotSwapSeams{
      runtime,
      host,
      [runtime](shell::Task task) { runtime->spawn_blocking(std::move(task)); },
      [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); },
      [runtime, host](std::string speaker) { return recording_manager::wake_audio_connection_for_swap(*runtime, *host, std::move(speaker)); },
      [handle](std::string_view name, const nlohmann::json& payload) { handle->emit(name, payload); },
  };
}

std::expected<void, std::string> start_device_watch(shell::AppHandle& app, recording_manager::RecordingManager& manager) {
  return start_device_watch(HotSwapSeams::for_app(app), manager);
}

std::expected<void, std::string> start_device_watch(HotSwapSeams seams, recording_manager::RecordingManager& manager) {
  auto* monitor = manager.device_monitor();
  if (!monitor) return std::unexpected(std::string("No devices to monitor"));
  const auto& state = manager.recording_state();
  // Monitoring starts before the event receiver is taken, so a failed start returns with the
  // receiver still in the manager.
  if (auto started = monitor->start_monitoring(state->get_microphone_device(), state->get_system_device()); !started) return started;
  // Without a receiver no processor is spawned, and the watch still counts as started.
  if (auto events = manager.take_device_events()) spawn_device_event_processor(std::move(seams), std::move(*events), state);
  return {};
}

void spawn_device_event_processor(shell::AppHandle& app, device_monitor::EventReceiver events, std::shared_ptr<RecordingState> recording_state) {
  spawn_device_event_processor(HotSwapSeams::for_app(app), std::move(events), std::move(recording_state));
}

void spawn_device_event_processor(HotSwapSeams seams, device_monitor::EventReceiver events, std::shared_ptr<RecordingState> recording_state) {
  // Shared between the event loop and the fallbacks it spawns: a fallback may still be running
  // when the loop ends, and the last holder frees the seams.
  auto shared = std::make_shared<HotSwapSeams>(std::move(seams));
  // The loop occupies its task until recv returns nothing, and handles events one by one in the
  // order received. The lambda is mutable because receiving needs the moved-in receiver to be
  // non-const.
  shared->spawn([seams = shared, events = std::move(events), state = std::move(recording_state)]() mutable {
    brisel_core::log::info(kTarget, "[DEVICE_EVENTS] Background event processor started");
    while (auto event = events.recv()) handle_event(seams, *event, state);
    brisel_core::log::info(kTarget, "[DEVICE_EVENTS] Background event processor stopped (channel closed)");
  });
}

// Passes three gates before any work: a live session, a failure count below the limit, and the
// swap flag. A disconnect turned away at a gate is dropped, not queued for later.
void trigger_mic_fallback_to_default(const HotSwapSeams& seams, std::string lost_device, std::shared_ptr<RecordingState> recording_state) {
  if (!session_live(recording_state)) {
    brisel_core::log::info(kTarget, "[MIC_FALLBACK] Not recording — skipping fallback for '{}'", lost_device);
    return;
  }
  if (MIC_FALLBACK_FAILED_ATTEMPTS.load() >= kMaxFallbackAttempts) {
    brisel_core::log::warn(kTarget, "[MIC_FALLBACK] {} failed attempts reached — giving up on '{}' (terminal event already announced)",
                           kMaxFallbackAttempts, lost_device);
    return;
  }
  // compare_exchange_strong needs a variable for the expected value and overwrites it with what it
  // found, so this is made fresh for the call. Testing and setting in one step lets just one of
  // two simultaneous disconnects through.
  bool idle = false;
  if (!MIC_SWAP_IN_PROGRESS.compare_exchange_strong(idle, true)) {
    brisel_core::log::info(kTarget, "[MIC_FALLBACK] Swap already in progress — skipping fallback for '{}'", lost_device);
    return;
  }
  // Declared after the flag was won, and held until fall_back has returned by whichever path.
  SwapInProgress held;
  fall_back(seams, lost_device, recording_state);
}

// Tries the swap at most twice and sends one event at most: switched on success, failed only after
// the second try. The failure count is left to fall_back, which sees just the final result.
std::expected<void, std::string> perform_mic_hot_swap_task(const HotSwapSeams& seams, const std::string& device_name,
                                                           const std::shared_ptr<RecordingState>& recording_state) {
  brisel_core::log::info(kTarget, "[HOT_SWAP] Starting mic hot-swap to '{}'", device_name);
  auto first = do_mic_swap(seams, device_name, recording_state);
  if (first) {
    brisel_core::log::info(kTarget, "[HOT_SWAP] Mic switched to '{}'", device_name);
    emit_switched(seams, device_name);
    return {};
  }
  // If the recording has ended, a second try would have nothing to attach to, so the first error
  // goes back without an event.
  if (!session_live(recording_state)) return first;

  brisel_core::log::warn(kTarget, "[HOT_SWAP] First attempt failed: {} — retrying in 500ms", first.error());
  seams.sleep(kRetryWait);
  // The first try may already have closed the old microphone stream, in which case this one finds
  // none to take and goes straight on to opening the new one. Until it succeeds the recording can
  // be without a microphone.
  auto second = do_mic_swap(seams, device_name, recording_state);
  if (second) {
    brisel_core::log::info(kTarget, "[HOT_SWAP] Mic switched to '{}' on retry", device_name);
    emit_switched(seams, device_name);
    return {};
  }
  brisel_core::log::error(kTarget, "[HOT_SWAP] Mic swap failed after retry: {}", second.error());
  // The error is returned either way; only the event is held back when the recording is over.
  if (session_live(recording_state)) emit_swap_failed(seams, device_name, second.error());
  return second;
}

// Works in three steps: take the old stream out under the manager's lock, close it and open the
// new one with the lock free, then lock again and install the new one if the manager still has the
// same recording.
std::expected<void, std::string> do_mic_swap(const HotSwapSeams& seams, const std::string& device_name,
                                             const std::shared_ptr<RecordingState>& recording_state) {
  // Declared outside the locked block so that the stream taken there can be stopped after the lock
  // is released.
  std::optional<stream::AudioStream> old_stream;
  {
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    auto* manager = RECORDING_MANAGER.manager.get();
    if (!manager) return std::unexpected(std::string("Recording manager not available"));
    if (!manager->recording_state()->is_recording()) return std::unexpected(std::string("Recording stopped — aborting mic hot-swap"));
    // Compares the shared pointers, so identity counts: a newer recording has another state object
    // and keeps its microphone, even though it is recording too.
    if (manager->recording_state() != recording_state) return std::unexpected(std::string("Session changed before hot-swap — aborting"));
    old_stream = manager->stream_manager().take_mic_stream();
  }
  // The old stream is closed before the new one opens, and the device is given a moment to let
  // go; the lock is never held across either.
  if (old_stream) stream::AudioStream::stop(std::move(*old_stream));
  seams.sleep(kReleaseWait);

  auto device = std::make_shared<devices::configuration::AudioDevice>(
      devices::configuration::AudioDevice{device_name, devices::configuration::DeviceType::Input});
  brisel_core::log::info(kTarget, "[HOT_SWAP] Creating new mic stream for '{}' (lock released)", device_name);
  // The new stream is given the same recording state as the old one, so it belongs to the running
  // recording and not to a new one.
  auto created = stream::AudioStream::create(*seams.runtime, *seams.host, device, recording_state, recording_state::DeviceType::Microphone);
  if (!created) return std::unexpected("Failed to create mic stream: " + created.error());
  // Read before the lock is taken again, so the host is not queried under it.
  auto system_audio = default_output_name(*seams.host);

  // Filled in under the lock and acted on after it, so that stopping an unwanted stream does not
  // hold up other users of the manager.
  std::string stale;
  {
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    // Fetched anew, because the manager seen in the first block may have been destroyed or
    // replaced while the lock was free.
    auto* manager = RECORDING_MANAGER.manager.get();
    if (!manager) {
      stale = "Recording manager gone during hot-swap";
    } else if (manager->recording_state() != recording_state) {
      stale = "Session changed during hot-swap — discarding stale mic stream";
    } else {
      // Ownership of the stream moves to the manager here; the return that follows keeps the stop
      // below from touching the moved-from stream.
      manager->set_mic_stream_after_swap(std::move(*created), device, std::move(system_audio));
      brisel_core::log::info(kTarget, "[HOT_SWAP] Mic hot-swap to '{}' completed", device_name);
      return {};
    }
  }
  // A stream opened for a recording that ended or changed meanwhile is never installed.
  stream::AudioStream::stop(std::move(*created));
  // Goes back to perform_mic_hot_swap_task as an ordinary failure, which is tried again only if
  // the session is still live.
  return std::unexpected(stale);
}

}  // namespace app_lib::audio::recording_commands
