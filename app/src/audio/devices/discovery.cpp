/*
 * Lists the host's inputs and outputs, picks a microphone, and opens short-lived test streams to
 * find out whether audio can be captured. The full listing starts from the platform listing and
 * adds the names it left out. The access check tests the device that the microphone choice
 * returns, and its runtime variant moves that blocking check to a pool thread and waits for the
 * answer. Nothing is stored between calls, and each test stream ends with the call that opened it.
 */
#include "audio/devices/discovery.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "log/log.h"
#include "text/unicode.h"

namespace app_lib::audio::devices::discovery {

namespace ah = platform::audio_host;
using configuration::AudioDevice;
using configuration::DeviceType;

namespace {

constexpr auto kTarget = "app_lib::audio::devices::discovery";

// A 32-bit float stream on the default input with its channel count and rate.
struct DefaultInput {
  ah::DeviceInfo device;
  ah::StreamConfig config;
};

}  // namespace

// Two passes put the inputs ahead of the outputs, each in host order, and a device that does both
// gets an entry in each. Outputs with "speakers" in the name, in any letter case, are left out
// here.
std::expected<std::vector<AudioDevice>, std::string> configure_platform_audio(ah::AudioHost& host) {
  auto all = host.devices();
  if (!all) return std::unexpected(all.error());
  std::vector<AudioDevice> list;
  for (const auto& device : *all) {
    if (device.can_record) list.push_back({device.name, DeviceType::Input});
  }
  for (const auto& device : *all) {
    if (device.can_play && brisel_core::text::ascii_lower(device.name).find("speakers") == std::string::npos) list.push_back({device.name, DeviceType::Output});
  }
  return list;
}

// Adds, as an output, each host device whose name has no entry yet. An output called "Speakers",
// dropped by the first listing, comes back here, unless an input of the same name is already
// listed, since only names are compared.
std::expected<std::vector<AudioDevice>, std::string> list_audio_devices(ah::AudioHost& host) {
  auto list = configure_platform_audio(host);
  if (!list) return list;
  auto again = host.devices();
  // The second query only adds to the list, so its failure still returns the first result as a
  // success.
  if (!again) return list;
  for (const auto& device : *again) {
    const bool listed = std::any_of(list->begin(), list->end(), [&](const AudioDevice& d) { return d.name == device.name; });
    if (!listed) list->push_back({device.name, DeviceType::Output});
  }
  return list;
}

// Takes the default input if it is a microphone and not the one named by `except`, otherwise the
// first such device in host order. An empty optional means that none qualifies; an error means
// that the host could not be asked, and a failed default query is returned without trying the
// listing.
std::expected<std::optional<ah::DeviceInfo>, std::string> default_microphone(ah::AudioHost& host, std::string_view except) {
  auto preferred = host.default_input_device();
  if (!preferred) return std::unexpected(preferred.error());
  const auto usable = [&](const ah::DeviceInfo& d) { return ah::is_microphone(d) && d.name != except; };
  if (*preferred && usable(**preferred)) return preferred;
  auto all = host.devices();
  if (!all) return std::unexpected(all.error());
  const auto found = std::find_if(all->begin(), all->end(), usable);
  if (found == all->end()) return std::nullopt;
  return *found;
}

// Blocks the calling thread for `hold` while the stream runs, then drops the stream on return.
// True means that the stream was built and started; the incoming audio is discarded unread.
bool trigger_audio_permission(ah::AudioHost& host, std::chrono::milliseconds hold) {
  auto device = host.default_input_device();
  if (!device || !*device) {
    brisel_core::log::info(kTarget, "[trigger_audio_permission] No default input device found - permission likely denied");
    return false;
  }
  if (!(*device)->default_input) {
    brisel_core::log::info(kTarget, "[trigger_audio_permission] Failed to get input config: {} - permission likely denied",
                           "the device offers no input configuration");
    return false;
  }
  // Channels and rate are taken from the device's own default, and only the sample format is
  // fixed, to 32-bit float.
  const ah::StreamConfig config{(*device)->default_input->channels, (*device)->default_input->sample_rate, ah::SampleFormat::F32};
  ah::InputCallbacks callbacks;
  callbacks.data = [](std::span<const std::byte>) {};
  callbacks.error = [](const ah::StreamError& error) { brisel_core::log::error(kTarget, "Error in audio stream: {}", error.message()); };
  auto stream = host.build_input_stream(**device, config, std::move(callbacks));
  if (!stream) {
    brisel_core::log::info(kTarget, "[trigger_audio_permission] Failed to build input stream: {} - permission likely denied", stream.error());
    return false;
  }
  if (auto played = (*stream)->play(); !played) {
    brisel_core::log::info(kTarget, "[trigger_audio_permission] Failed to play stream: {} - permission likely denied", played.error());
    return false;
  }
  std::this_thread::sleep_for(hold);
  brisel_core::log::info(kTarget, "[trigger_audio_permission] Stream played successfully - permission granted");
  return true;
}

// Having no microphone counts as success, while a microphone that cannot be configured, opened or
// started, or that delivers nothing, is an error. Sleeps between polls, so it belongs on a thread
// that may block.
std::expected<void, std::string> verify_microphone_access_blocking(ah::AudioHost& host, AccessCheckTiming timing) {
  // The device the recording will take as its microphone.
  auto device = default_microphone(host);
  if (!device || !*device) {
    // A listing failure counts as no microphone: the recording goes on without one.
    brisel_core::log::info(kTarget, "[verify_microphone_access] No microphone device found; skipping access check");
    return {};
  }
  if (!(*device)->default_input) {
    return std::unexpected(std::string("Failed to get microphone config: the device offers no input configuration"));
  }
  const ah::StreamConfig config{(*device)->default_input->channels, (*device)->default_input->sample_rate, ah::SampleFormat::F32};
  // Shared with the data callback, which sets it from outside this function's flow; atomic because
  // the loop below reads it meanwhile.
  auto received = std::make_shared<std::atomic<bool>>(false);
  ah::InputCallbacks callbacks;
  callbacks.data = [received](std::span<const std::byte>) { received->store(true); };
  callbacks.error = [](const ah::StreamError& error) {
    brisel_core::log::warn(kTarget, "[verify_microphone_access] test stream error: {}", error.message());
  };
  auto stream = host.build_input_stream(**device, config, std::move(callbacks));
  if (!stream) return std::unexpected("Cannot access microphone: " + stream.error());
  if (auto played = (*stream)->play(); !played) return std::unexpected("Cannot start microphone: " + played.error());

  // The test is whether audio arrives, not whether the stream opens: a microphone that opens but
  // stays silent counts as refused.
  bool seen = false;
  // The flag is read before each sleep, so early audio ends the loop without using up the time.
  // With 10 polls of 100 ms, a silent microphone is given up after about 1 s.
  for (int poll = 0; poll < timing.polls; ++poll) {
    if (received->load()) {
      seen = true;
      break;
    }
    std::this_thread::sleep_for(timing.interval);
  }
  // The test stream is closed before either outcome is returned, so it does not stay open beside a
  // recording that follows.
  stream->reset();
  if (!seen) {
    return std::unexpected(std::string(
        "Microphone permission not granted. Please allow microphone access in System Settings > Privacy & Security > Microphone, then "
        "try again."));
  }
  brisel_core::log::info(kTarget, "[verify_microphone_access] microphone access verified");
  return {};
}

// Runs the check on the blocking pool, yet still blocks its own caller until the answer is there.
// That wait is also what lets the job hold `host` by reference.
std::expected<void, std::string> verify_microphone_access(shell::Runtime& runtime, ah::AudioHost& host, AccessCheckTiming timing) {
  auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answer = promise->get_future();
  // The deadline is read here, on the calling thread, and carried along by value; the job builds
  // its own from it on the pool thread, where it lasts until the job ends.
  runtime.spawn_blocking([promise, &host, timing, deadline = ah::CallDeadline::current()] {
    std::optional<ah::CallDeadline> bound;
    if (deadline) bound.emplace(*deadline);
    try {
      promise->set_value(verify_microphone_access_blocking(host, timing));
    } catch (const std::exception& e) {
      // Turned into an error result, because the caller is waiting on this promise and would get
      // no answer from an exception that left the job.
      promise->set_value(std::unexpected(std::string("Microphone verification task failed: ") + e.what()));
    }
  });
  try {
    return answer.get();
  } catch (const std::future_error& e) {
    // The pool dropped the job without running it (the run time is shutting down).
    return std::unexpected(std::string("Microphone verification task failed: ") + e.what());
  }
}

}  // namespace app_lib::audio::devices::discovery
