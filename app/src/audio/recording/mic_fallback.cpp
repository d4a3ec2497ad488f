#include "audio/recording/mic_fallback.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/capture/stream.h"
#include "audio/devices/configuration.h"
#include "audio/devices/discovery.h"
#include "audio/recording/audio_wake.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_manager.h"
#include "log/log.h"

namespace app_lib::audio::recording_commands {

namespace {

using namespace std::chrono_literals;
using device_monitor::DeviceEvent;
using device_monitor::DeviceMonitorType;
using recording_state::RecordingState;

constexpr std::chrono::milliseconds kSettleWait = 150ms;
constexpr std::chrono::milliseconds kStillLostWait = 300ms;
constexpr std::chrono::milliseconds kRetryWait = 500ms;
constexpr std::chrono::milliseconds kReleaseWait = 50ms;
// How long a microphone that came back waits for a fallback under way to finish (its longest run
// of waits is under 1.5 s), looking every kReleaseWait.
constexpr int kReturnTurns = 60;

// The recording's state the seams are for; none once its application has ended, which counts as
// a recording no longer running.
std::shared_ptr<RecordingArea> area_of(const HotSwapSeams& seams) { return seams.area.lock(); }

bool live_for(const HotSwapSeams& seams, const std::shared_ptr<RecordingState>& state) {
  const auto area = area_of(seams);
  return area && session_live(*area, state);
}

// The recording whose microphone went away with no other microphone to take, and that device
// (RecordingArea::lost_microphone): the recording waits for it, its voice owed as silence, and
// opens it again when it is back. Known to the pages (they were told it is gone) until a
// microphone records again.
// True the first time this recording's microphone is noted lost under that name.
bool note_lost(const HotSwapSeams& seams, const std::shared_ptr<RecordingState>& state, const std::string& name) {
  const auto area = area_of(seams);
  if (!area) return false;
  std::lock_guard lock(area->lost_mutex);
  auto& lost = area->lost_microphone;
  if (lost && lost->recording.lock() == state && lost->name == name) return false;
  lost = RecordingArea::LostMicrophone{state, name};
  return true;
}

// A microphone records again: whether the pages had been told that this recording's was gone.
bool take_lost(const HotSwapSeams& seams, const std::shared_ptr<RecordingState>& state) {
  const auto area = area_of(seams);
  if (!area) return false;
  std::lock_guard lock(area->lost_mutex);
  auto& lost = area->lost_microphone;
  const bool was = lost && lost->recording.lock() == state;
  if (was || (lost && lost->recording.expired())) lost.reset();
  return was;
}

void emit_switched(const HotSwapSeams& seams, const std::string& device, const std::shared_ptr<RecordingState>& state, SwapReason reason) {
  const bool announced_lost = take_lost(seams, state);
  if (reason == SwapReason::Fallback) {
    seams.emit("mic-device-switched", nlohmann::json{{"device_name", device}});
  } else if (announced_lost) {
    seams.emit("mic-device-back", nlohmann::json{{"device_name", device}});
  }
}

void emit_swap_failed(const HotSwapSeams& seams, const std::string& device, const std::string& error) {
  seams.emit("mic-swap-failed", nlohmann::json{{"device_name", device}, {"error", error}});
}

// One more failed fallback; the one that reaches the limit tells the pages that no more will be
// tried. The add is atomic, so only one fallback ever sees the count go from 2 to 3.
void count_failed_attempt(const HotSwapSeams& seams, const std::string& lost) {
  const auto area = area_of(seams);
  if (area && area->mic_fallback_failed_attempts.fetch_add(1) == kMaxFallbackAttempts - 1) {
    seams.emit("mic-recovery-exhausted", nlohmann::json{{"device_name", lost}});
  }
}

// The default input's name; nothing when the server has none.
std::expected<std::optional<std::string>, std::string> default_input_name(platform::audio_host::AudioHost& host) {
  auto device = host.default_input_device();
  if (!device) return std::unexpected(device.error());
  if (!*device) return std::nullopt;
  return (*device)->name;
}

// Whether the server lists a microphone of that name (a lost one that came back).
bool listed_microphone(platform::audio_host::AudioHost& host, const std::string& name) {
  auto all = host.devices();
  return all && std::any_of(all->begin(), all->end(), [&](const auto& d) { return d.name == name && platform::audio_host::is_microphone(d); });
}

std::optional<std::string> default_output_name(platform::audio_host::AudioHost& host) {
  auto device = host.default_output_device();
  if (!device || !*device) return std::nullopt;
  return (*device)->name;
}

// Clears the recording's swap flag however the fallback ends.
struct SwapInProgress {
  explicit SwapInProgress(std::shared_ptr<RecordingArea> area) : area_(std::move(area)) {}
  SwapInProgress(const SwapInProgress&) = delete;
  SwapInProgress& operator=(const SwapInProgress&) = delete;
  ~SwapInProgress() { area_->mic_swap_in_progress.store(false); }

 private:
  std::shared_ptr<RecordingArea> area_;
};

// What the fallback found to record the user's voice from.
struct Replacement {
  enum class Kind {
    Device,        // a microphone: another one, or the lost one come back
    NoMicrophone,  // none is there (the default input is a monitor of an output, or none at all)
    Ended,         // an error was reported (logged, sent and counted), or the recording ended
  };
  Kind kind = Kind::Ended;
  std::string name;
};

// Reports a default input that could not be read; the fallback ends.
Replacement query_failed(const HotSwapSeams& seams, const std::string& lost, const std::string& error, bool again) {
  if (again) {
    brisel_core::log::error(kTarget, "[MIC_FALLBACK] Failed to re-query default input device: {}", error);
    emit_swap_failed(seams, lost, "Failed to re-query default input: " + error);
  } else {
    brisel_core::log::error(kTarget, "[MIC_FALLBACK] Failed to query default input device: {}", error);
    emit_swap_failed(seams, lost, "Failed to query default input: " + error);
  }
  count_failed_attempt(seams, lost);
  return {};
}

// Which microphone to fall back to once the server has settled on its new default input: the
// default input when it is a microphone, else another microphone the server lists. The monitor
// of an output is never taken: it records the other side, not the user. A default input that
// still names the lost device is read again after 300 ms; the lost device listed again is back.
Replacement settled_replacement(const HotSwapSeams& seams, const std::string& lost, const std::shared_ptr<RecordingState>& state) {
  auto current = default_input_name(*seams.host);
  if (!current) return query_failed(seams, lost, current.error(), false);
  if (*current == lost && !listed_microphone(*seams.host, lost)) {
    brisel_core::log::warn(kTarget, "[MIC_FALLBACK] Default input still reports disconnected device '{}' — retrying after 300ms", lost);
    seams.sleep(kStillLostWait);
    if (!live_for(seams, state)) {
      brisel_core::log::info(kTarget, "[MIC_FALLBACK] Session no longer live after retry wait — aborting fallback for '{}'", lost);
      return {};
    }
    current = default_input_name(*seams.host);
    if (!current) return query_failed(seams, lost, current.error(), true);
    if (*current == lost && !listed_microphone(*seams.host, lost)) {
      brisel_core::log::error(kTarget, "[MIC_FALLBACK] Default input still '{}' after retry — aborting fallback", lost);
      emit_swap_failed(seams, lost, "System default input still reports disconnected device after retry");
      count_failed_attempt(seams, lost);
      return {};
    }
  }
  auto microphone = devices::discovery::default_microphone(*seams.host);
  if (!microphone) return query_failed(seams, lost, microphone.error(), false);
  if (!*microphone) return {Replacement::Kind::NoMicrophone, {}};
  return {Replacement::Kind::Device, (*microphone)->name};
}

// No microphone is left: the recording goes on with the other side, the microphone's time owed as
// silence, and takes the lost device back when it returns. The pages hear of it once per loss;
// the monitor's repeated reports of the same loss only look again.
void wait_for_return(const HotSwapSeams& seams, const std::string& lost, const std::shared_ptr<RecordingState>& state) {
  if (!note_lost(seams, state, lost)) {
    brisel_core::log::info(kTarget, "[MIC_FALLBACK] Still no microphone — waiting for '{}' to come back", lost);
    return;
  }
  brisel_core::log::warn(kTarget, "[MIC_FALLBACK] No other microphone: '{}' is gone and the user's voice is not recorded until it is back", lost);
  seams.emit("mic-device-lost", nlohmann::json{{"device_name", lost}});
}

// Wakes the recording's output before the swap; a failure only costs the wake.
void pre_swap_wake(const HotSwapSeams& seams, const std::shared_ptr<RecordingState>& state) {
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

std::optional<std::string> recording_microphone(const std::shared_ptr<RecordingState>& state) {
  const auto device = state->get_microphone_device();
  return device ? std::optional(device->name) : std::nullopt;
}

// From the first wait to the end, with the recording's swap flag held.
void fall_back(const HotSwapSeams& seams, const std::string& lost, const std::shared_ptr<RecordingState>& state) {
  // A report of a device the recording left already (the monitor repeats a loss until it hears
  // of the swap) asks nothing: the recording has its microphone.
  if (recording_microphone(state) != lost) {
    brisel_core::log::info(kTarget, "[MIC_FALLBACK] The recording no longer records from '{}' — nothing to fall back from", lost);
    return;
  }
  brisel_core::log::info(kTarget, "[MIC_FALLBACK] Starting fallback from disconnected device '{}'", lost);
  seams.sleep(kSettleWait);
  if (!live_for(seams, state)) {
    brisel_core::log::info(kTarget, "[MIC_FALLBACK] Session no longer live after wait — aborting fallback for '{}'", lost);
    return;
  }
  const auto replacement = settled_replacement(seams, lost, state);
  if (replacement.kind == Replacement::Kind::Ended) return;
  if (replacement.kind == Replacement::Kind::NoMicrophone) return wait_for_return(seams, lost, state);

  brisel_core::log::info(kTarget, "[MIC_FALLBACK] Falling back '{}' → '{}'", lost, replacement.name);
  pre_swap_wake(seams, state);
  if (!live_for(seams, state)) {
    brisel_core::log::info(kTarget, "[MIC_FALLBACK] Recording stopping — aborting fallback for '{}'", lost);
    return;
  }

  const auto reason = replacement.name == lost ? SwapReason::Return : SwapReason::Fallback;
  if (auto swapped = perform_mic_hot_swap_task(seams, replacement.name, state, reason); swapped) {
    brisel_core::log::info(kTarget, "[MIC_FALLBACK] Fallback complete: now recording via '{}'", replacement.name);
    if (const auto area = area_of(seams)) area->mic_fallback_failed_attempts.store(0);
  } else {
    brisel_core::log::error(kTarget, "[MIC_FALLBACK] Fallback swap failed: {}", swapped.error());
    // A swap that failed because the recording ended is no failure of this recording.
    if (live_for(seams, state)) count_failed_attempt(seams, lost);
  }
}

// Takes the recording's swap flag, waiting for a fallback under way to end; false when it does not.
bool take_swap_turn(RecordingArea& area, const HotSwapSeams& seams) {
  for (int turn = 0; turn < kReturnTurns; ++turn) {
    bool idle = false;
    if (area.mic_swap_in_progress.compare_exchange_strong(idle, true)) return true;
    seams.sleep(kReleaseWait);
  }
  return false;
}

void handle_event(const std::shared_ptr<HotSwapSeams>& seams, const DeviceEvent& event, const std::shared_ptr<RecordingState>& state) {
  const auto area = area_of(*seams);
  if (!area || !area->running->recording.load() || area->running->stopping.load()) {
    brisel_core::log::info(kTarget, "[DEVICE_EVENTS] Recording stopped — ignoring event: {}", event.debug());
    return;
  }
  const auto type = device_monitor::device_monitor_type_name(event.device_type);
  switch (event.kind) {
    case DeviceEvent::Kind::DeviceDisconnected:
      brisel_core::log::info(kTarget, "[DEVICE_EVENTS] Device disconnected: '{}' ({})", event.device_name, type);
      // A lost system-audio device is only noted: there is nothing to fall back to.
      if (event.device_type == DeviceMonitorType::Microphone) {
        seams->spawn([seams, lost = event.device_name, state] { trigger_mic_fallback_to_default(*seams, lost, state); });
      }
      break;
    case DeviceEvent::Kind::DeviceReconnected:
      // The server ended the recording's stream when the device went away: the recording's own
      // microphone coming back is opened again. A fallback to another microphone stays.
      if (event.device_type == DeviceMonitorType::Microphone && recording_microphone(state) == event.device_name) {
        brisel_core::log::info(kTarget, "[DEVICE_EVENTS] Device reconnected: '{}' ({}) — the recording's microphone is back, opening it again",
                               event.device_name, type);
        seams->spawn([seams, name = event.device_name, state] { reopen_returned_microphone(*seams, name, state); });
      } else {
        brisel_core::log::info(kTarget, "[DEVICE_EVENTS] Device reconnected: '{}' ({}) — staying on current mic (fallback is sticky)",
                               event.device_name, type);
      }
      break;
    case DeviceEvent::Kind::DeviceListChanged:
      brisel_core::log::debug(kTarget, "[DEVICE_EVENTS] Device list changed");
      break;
  }
}

}  // namespace

std::optional<std::string> microphone_gone(RecordingArea& area, const std::shared_ptr<RecordingState>& recording_state) {
  std::lock_guard lock(area.lost_mutex);
  const auto& lost = area.lost_microphone;
  if (!lost || lost->recording.lock() != recording_state) return std::nullopt;
  return lost->name;
}

std::optional<std::string> microphone_gone(shell::AppHandle& app, const std::shared_ptr<RecordingState>& recording_state) {
  return microphone_gone(recording_area(app), recording_state);
}

HotSwapSeams HotSwapSeams::for_app(shell::AppHandle& app) {
  shell::Runtime* runtime = &app.runtime();
  auto host = platform::audio_host::default_host();
  return HotSwapSeams{
      runtime,
      host,
      [runtime](shell::Task task) { runtime->spawn_blocking(std::move(task)); },
      [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); },
      [runtime, host](std::string speaker) { return recording_manager::wake_audio_connection_for_swap(*runtime, *host, std::move(speaker)); },
      // The fallbacks may outlive the application: they tell it only while it lives.
      [link = app.link()](std::string_view name, const nlohmann::json& payload) {
        link.run([&](shell::AppHandle& app) { app.emit(name, payload); });
      },
      shared_recording_area(app),
  };
}

std::expected<void, std::string> start_device_watch(shell::AppHandle& app, recording_manager::RecordingManager& manager) {
  return start_device_watch(HotSwapSeams::for_app(app), manager);
}

std::expected<void, std::string> start_device_watch(HotSwapSeams seams, recording_manager::RecordingManager& manager) {
  auto* monitor = manager.device_monitor();
  if (!monitor) return std::unexpected(std::string("No devices to monitor"));
  const auto& state = manager.recording_state();
  // The recording state names the output the system audio hears (the capture moves with the
  // default output); the monitor watches that one.
  auto system_audio_now = [weak = std::weak_ptr(state)]() -> std::optional<std::string> {
    const auto recording = weak.lock();
    const auto device = recording ? recording->get_system_device() : nullptr;
    return device ? std::optional(device->name) : std::nullopt;
  };
  if (auto started = monitor->start_monitoring(state->get_microphone_device(), state->get_system_device(), std::move(system_audio_now));
      !started) {
    return started;
  }
  if (auto events = manager.take_device_events()) spawn_device_event_processor(std::move(seams), std::move(*events), state);
  return {};
}

void spawn_device_event_processor(shell::AppHandle& app, device_monitor::EventReceiver events, std::shared_ptr<RecordingState> recording_state) {
  spawn_device_event_processor(HotSwapSeams::for_app(app), std::move(events), std::move(recording_state));
}

void spawn_device_event_processor(HotSwapSeams seams, device_monitor::EventReceiver events, std::shared_ptr<RecordingState> recording_state) {
  auto shared = std::make_shared<HotSwapSeams>(std::move(seams));
  shared->spawn([seams = shared, events = std::move(events), state = std::move(recording_state)]() mutable {
    brisel_core::log::info(kTarget, "[DEVICE_EVENTS] Background event processor started");
    while (auto event = events.recv()) handle_event(seams, *event, state);
    brisel_core::log::info(kTarget, "[DEVICE_EVENTS] Background event processor stopped (channel closed)");
  });
}

void trigger_mic_fallback_to_default(const HotSwapSeams& seams, std::string lost_device, std::shared_ptr<RecordingState> recording_state) {
  const auto area = area_of(seams);
  if (!area || !session_live(*area, recording_state)) {
    brisel_core::log::info(kTarget, "[MIC_FALLBACK] Not recording — skipping fallback for '{}'", lost_device);
    return;
  }
  if (area->mic_fallback_failed_attempts.load() >= kMaxFallbackAttempts) {
    brisel_core::log::warn(kTarget, "[MIC_FALLBACK] {} failed attempts reached — giving up on '{}' (terminal event already announced)",
                           kMaxFallbackAttempts, lost_device);
    return;
  }
  bool idle = false;
  if (!area->mic_swap_in_progress.compare_exchange_strong(idle, true)) {
    brisel_core::log::info(kTarget, "[MIC_FALLBACK] Swap already in progress — skipping fallback for '{}'", lost_device);
    return;
  }
  SwapInProgress held(area);
  fall_back(seams, lost_device, recording_state);
}

void reopen_returned_microphone(const HotSwapSeams& seams, std::string device, std::shared_ptr<RecordingState> recording_state) {
  const auto area = area_of(seams);
  if (!area || !session_live(*area, recording_state)) {
    brisel_core::log::info(kTarget, "[MIC_FALLBACK] Not recording — not opening '{}' again", device);
    return;
  }
  if (!take_swap_turn(*area, seams)) {
    brisel_core::log::warn(kTarget, "[MIC_FALLBACK] Another swap is still under way — not opening '{}' again", device);
    return;
  }
  SwapInProgress held(area);
  // A fallback that ran meanwhile may have taken another microphone, or this one back already.
  if (recording_microphone(recording_state) != device || !live_for(seams, recording_state)) return;
  brisel_core::log::info(kTarget, "[MIC_FALLBACK] '{}' is back — opening it again", device);
  if (auto swapped = perform_mic_hot_swap_task(seams, device, recording_state, SwapReason::Return); swapped) {
    brisel_core::log::info(kTarget, "[MIC_FALLBACK] Now recording via '{}' again", device);
    area->mic_fallback_failed_attempts.store(0);
  } else {
    brisel_core::log::error(kTarget, "[MIC_FALLBACK] '{}' could not be opened again: {}", device, swapped.error());
    if (live_for(seams, recording_state)) count_failed_attempt(seams, device);
  }
}

std::expected<void, std::string> perform_mic_hot_swap_task(const HotSwapSeams& seams, const std::string& device_name,
                                                           const std::shared_ptr<RecordingState>& recording_state, SwapReason reason) {
  brisel_core::log::info(kTarget, "[HOT_SWAP] Starting mic hot-swap to '{}'", device_name);
  auto first = do_mic_swap(seams, device_name, recording_state);
  if (first) {
    brisel_core::log::info(kTarget, "[HOT_SWAP] Mic switched to '{}'", device_name);
    emit_switched(seams, device_name, recording_state, reason);
    return {};
  }
  if (!live_for(seams, recording_state)) return first;

  brisel_core::log::warn(kTarget, "[HOT_SWAP] First attempt failed: {} — retrying in 500ms", first.error());
  seams.sleep(kRetryWait);
  auto second = do_mic_swap(seams, device_name, recording_state);
  if (second) {
    brisel_core::log::info(kTarget, "[HOT_SWAP] Mic switched to '{}' on retry", device_name);
    emit_switched(seams, device_name, recording_state, reason);
    return {};
  }
  brisel_core::log::error(kTarget, "[HOT_SWAP] Mic swap failed after retry: {}", second.error());
  if (live_for(seams, recording_state)) emit_swap_failed(seams, device_name, second.error());
  return second;
}

std::expected<void, std::string> do_mic_swap(const HotSwapSeams& seams, const std::string& device_name,
                                             const std::shared_ptr<RecordingState>& recording_state) {
  const auto area = area_of(seams);
  if (!area) return std::unexpected(std::string("Recording manager not available"));
  std::optional<stream::AudioStream> old_stream;
  {
    std::lock_guard lock(area->manager.mutex);
    auto* manager = area->manager.manager.get();
    if (!manager) return std::unexpected(std::string("Recording manager not available"));
    if (!manager->recording_state()->is_recording()) return std::unexpected(std::string("Recording stopped — aborting mic hot-swap"));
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
  auto created = stream::AudioStream::create(*seams.runtime, *seams.host, device, recording_state, recording_state::DeviceType::Microphone);
  if (!created) return std::unexpected("Failed to create mic stream: " + created.error());
  auto system_audio = default_output_name(*seams.host);

  std::string stale;
  {
    std::lock_guard lock(area->manager.mutex);
    auto* manager = area->manager.manager.get();
    if (!manager) {
      stale = "Recording manager gone during hot-swap";
    } else if (manager->recording_state() != recording_state) {
      stale = "Session changed during hot-swap — discarding stale mic stream";
    } else {
      manager->set_mic_stream_after_swap(std::move(*created), device, std::move(system_audio));
      brisel_core::log::info(kTarget, "[HOT_SWAP] Mic hot-swap to '{}' completed", device_name);
      return {};
    }
  }
  // A stream opened for a recording that ended or changed meanwhile is never installed.
  stream::AudioStream::stop(std::move(*created));
  return std::unexpected(stale);
}

}  // namespace app_lib::audio::recording_commands
