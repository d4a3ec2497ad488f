/*
 * Wakes an audio output by playing a short silence on it. The public calls find a device by name
 * and pass it to one helper that opens the stream, waits and closes it. wake_audio_connection and
 * the hot-swap variant do this on the runtime's blocking pool, yet their caller still waits for
 * the answer, so they last at least as long as the silence when it plays. They differ when the
 * named speaker is unusable: the plain wake fails, while the hot-swap wake turns to the default
 * output.
 */
#include "audio/recording/audio_wake.h"

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "audio/recording/recording_manager.h"
#include "log/log.h"

namespace app_lib::audio::recording_manager {

namespace ah = platform::audio_host;

namespace {

// Opens a silence-writing stream on the device, plays it for `silence` and closes it.
std::expected<void, std::string> play_silence(ah::AudioHost& host, const ah::DeviceInfo& device, std::chrono::milliseconds silence,
                                              std::string error_line, std::string_view unsupported = "Unsupported sample format: ") {
  if (!device.default_output) return std::unexpected(std::string("Failed to get output config: the device offers no output configuration"));
  const auto config = *device.default_output;
  brisel_core::log::info(kTarget, "[AUDIO_WAKE] Output config: {} Hz, {} channels", config.sample_rate, config.channels);
  // The format is checked before a stream is built because the callback writes raw zero bytes,
  // which this code relies on as silence for F32 and I16 only.
  if (config.sample_format != ah::SampleFormat::F32 && config.sample_format != ah::SampleFormat::I16) {
    return std::unexpected(std::string(unsupported) + std::string(ah::sample_format_name(config.sample_format)));
  }
  ah::OutputCallbacks callbacks;
  // Zero bytes are silence in both formats.
  callbacks.data = [](std::span<std::byte> buffer) { std::fill(buffer.begin(), buffer.end(), std::byte{0}); };
  // The callback owns its copy of the prefix, since it may be called from outside this function
  // while the stream is open. Such errors are only logged and do not change the result.
  callbacks.error = [line = std::move(error_line)](const ah::StreamError& error) { brisel_core::log::error(kTarget, "{}{}", line, error.message()); };
  auto stream = host.build_output_stream(device, config, std::move(callbacks));
  if (!stream) return std::unexpected(stream.error());
  if (auto started = (*stream)->play(); !started) return std::unexpected(started.error());
  brisel_core::log::info(kTarget, "[AUDIO_WAKE] Playing silence for {} ms to wake audio connection...", silence.count());
  // stream is a local, so it stays open through this sleep and is destroyed on return. Without the
  // wait it would close right after starting.
  std::this_thread::sleep_for(silence);
  return {};
}

// Runs work on the blocking pool and waits for its result. That wait is what lets the callers'
// lambdas hold host by reference: the frame that passed it is still there while the work runs. A
// standard exception thrown by work comes back as "Join error: " and its text.
template <typename F>
std::expected<void, std::string> on_blocking_pool(shell::Runtime& runtime, F work) {
  auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answer = promise->get_future();
  // The capture is evaluated on the calling thread, so the caller's current deadline is read
  // before the work moves to the pool. The worker then sets it up again for as long as the work
  // runs; without a deadline, none is set.
  runtime.spawn_blocking([promise, work = std::move(work), deadline = ah::CallDeadline::current()]() mutable {
    std::optional<ah::CallDeadline> bound;
    if (deadline) bound.emplace(*deadline);
    try {
      promise->set_value(work());
    } catch (const std::exception& e) {
      promise->set_value(std::unexpected(std::string("Join error: ") + e.what()));
    }
  });
  try {
    return answer.get();
  } catch (const std::future_error& e) {
    return std::unexpected(std::string("Join error: ") + e.what());
  }
}

}  // namespace

std::expected<void, std::string> wake_audio_connection_sync(ah::AudioHost& host, std::string_view name, std::chrono::milliseconds silence) {
  brisel_core::log::info(kTarget, "[AUDIO_WAKE] Waking audio via speaker: '{}'", name);
  auto all = host.devices();
  if (!all) return std::unexpected(all.error());
  const ah::DeviceInfo* device = nullptr;
  for (const auto& candidate : *all) {
    // can_play passes over a device of the same name that cannot play. If several outputs share
    // the name, the first in the host's list is taken.
    if (candidate.can_play && candidate.name == name) {
      device = &candidate;
      break;
    }
  }
  if (!device) return std::unexpected("Output device '" + std::string(name) + "' not found");
  // device points into the list held by all, so that list has to outlive the playback.
  auto played = play_silence(host, *device, silence, "[AUDIO_WAKE] Output stream error: ");
  if (!played) return played;
  brisel_core::log::info(kTarget, "[AUDIO_WAKE] Audio wake completed");
  return {};
}

std::expected<void, std::string> wake_audio_connection(shell::Runtime& runtime, ah::AudioHost& host, std::string name,
                                                       std::chrono::milliseconds silence) {
  return on_blocking_pool(runtime, [&host, name = std::move(name), silence] { return wake_audio_connection_sync(host, name, silence); });
}

std::expected<void, std::string> wake_audio_connection_for_swap(shell::Runtime& runtime, ah::AudioHost& host, std::string name,
                                                                std::chrono::milliseconds silence) {
  return on_blocking_pool(runtime, [&host, name = std::move(name), silence]() -> std::expected<void, std::string> {
    brisel_core::log::info(kTarget, "[AUDIO_WAKE] Hot-swap wake via speaker: '{}'", name);
    auto all = host.devices();
    if (!all) return std::unexpected(all.error());
    // Holds a copy, not a pointer into the list, because the replacement below comes from a result
    // that ends with its if statement.
    std::optional<ah::DeviceInfo> device;
    for (const auto& candidate : *all) {
      if (candidate.can_play && candidate.name == name) {
        device = candidate;
        break;
      }
    }
    // A speaker that is gone, or whose configuration cannot be read, is no reason to skip the
    // wake: the default output carries the call's sound just as well.
    if (!device || !device->default_output) {
      brisel_core::log::info(kTarget, "[AUDIO_WAKE] '{}' not found or config failed — using default output device", name);
      // Clears a speaker that was found but has no output configuration. Otherwise it would remain
      // when the default output is unusable too, and the check below would not report that no
      // device is available.
      device.reset();
      if (auto fallback = host.default_output_device(); fallback && *fallback && (*fallback)->default_output) device = **fallback;
    }
    if (!device) return std::unexpected(std::string("No output device available for wake"));
    auto played = play_silence(host, *device, silence, "[AUDIO_WAKE] Hot-swap wake error: ", "Unsupported sample format for wake: ");
    if (!played) return played;
    brisel_core::log::info(kTarget, "[AUDIO_WAKE] Hot-swap wake completed");
    return {};
  });
}

}  // namespace app_lib::audio::recording_manager
