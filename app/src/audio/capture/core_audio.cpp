#include "audio/capture/core_audio.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"

namespace app_lib::audio::capture::core_audio {

namespace ah = platform::audio_host;

namespace {
constexpr auto kTarget = "app_lib::audio::capture::core_audio";

// Hands a buffer of float bytes to the channel, copying only when the server's buffer is not
// aligned for floats (it normally is, so the callback allocates nothing).
void push_bytes(TapChannel& channel, std::span<const std::byte> bytes) {
  const std::size_t count = bytes.size() / sizeof(float);
  if (count == 0) return;
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(float) == 0) {
    channel.process_audio_data(std::span<const float>(reinterpret_cast<const float*>(bytes.data()), count));
    return;
  }
  std::vector<float> copy(count);
  std::memcpy(copy.data(), bytes.data(), count * sizeof(float));
  channel.process_audio_data(copy);
}
}  // namespace

TapChannel::TapChannel(std::uint32_t sample_rate, std::size_t capacity) : ring_(capacity), sample_rate_(sample_rate) {}

std::size_t TapChannel::process_audio_data(std::span<const float> samples) {
  // Once ended, the stream stays ended: nothing more is taken.
  if (terminate_.load()) return 0;
  const std::size_t capacity = ring_.size();
  const std::size_t head = head_.load(std::memory_order_acquire);
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  const std::size_t room = capacity - (tail - head);
  const std::size_t taken = std::min(room, samples.size());
  for (std::size_t i = 0; i < taken; ++i) ring_[(tail + i) % capacity] = samples[i];
  tail_.store(tail + taken, std::memory_order_release);

  if (taken == samples.size()) {
    consecutive_overflows_.store(0);
  } else if (consecutive_overflows_.fetch_add(1) >= kOverflowLimit) {
    overflowed_.store(true);
    terminate_.store(true);
    return taken;
  }
  if (taken == 0) return 0;
  std::lock_guard lock(waker_mutex_);
  if (!notified_) {
    notified_ = true;
    waker_.notify_one();
  }
  return taken;
}

void TapChannel::end_with_error(std::string reason) {
  {
    std::lock_guard lock(waker_mutex_);
    if (error_.empty()) error_ = std::move(reason);
    notified_ = true;
  }
  terminate_.store(true);
  waker_.notify_one();
}

TapChannel::Poll TapChannel::poll(float& sample) {
  const auto take = [&] {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (tail_.load(std::memory_order_acquire) == head) return false;
    sample = ring_[head % ring_.size()];
    head_.store(head + 1, std::memory_order_release);
    return true;
  };
  if (take()) return Poll::Sample;
  if (!terminate_.load()) {
    {
      std::lock_guard lock(waker_mutex_);
      notified_ = false;
    }
    // A write that came between the first look and clearing the flag would otherwise wait for the
    // next one.
    return take() ? Poll::Sample : Poll::Pending;
  }
  if (overflowed_.load() && !warned_) {
    warned_ = true;
    brisel_core::log::warn(kTarget, "Stream terminating due to buffer pressure");
  }
  return take() ? Poll::Sample : Poll::Ended;
}

void TapChannel::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(waker_mutex_);
  waker_.wait_for(lock, timeout, [&] { return notified_; });
}

void TapChannel::interrupt() {
  {
    std::lock_guard lock(waker_mutex_);
    notified_ = true;
  }
  waker_.notify_one();
}

void TapChannel::hand_on_now() {
  hand_on_.store(true);
  interrupt();
}

std::string TapChannel::end_reason() const {
  if (overflowed_.load()) {
    return "System audio stream failed: the capture fell behind and its buffer overflowed " + std::to_string(kOverflowLimit + 1) +
           " times in a row";
  }
  std::lock_guard lock(waker_mutex_);
  return error_;
}

std::size_t TapChannel::buffered() const { return tail_.load() - head_.load(); }

std::expected<CoreAudioCapture, std::string> CoreAudioCapture::create(ah::AudioHost& host, std::optional<std::uint32_t> only_stream) {
  brisel_core::log::info(kTarget, "🎙️ CoreAudio: Starting Core Audio capture initialization...");
  brisel_core::log::info(kTarget, "🎙️ CoreAudio: Getting default output device...");
  auto output = host.default_output_device();
  if (!output || !*output) {
    const std::string cause = output ? std::string("the sound server has no default output device") : output.error();
    brisel_core::log::error(kTarget, "❌ CoreAudio: Failed to get default output device: {}", cause);
    return std::unexpected("Failed to get default output device: " + cause);
  }
  brisel_core::log::info(kTarget, "✅ CoreAudio: Got default output device");
  const ah::DeviceInfo& device = **output;
  if (device.id.empty()) {
    brisel_core::log::error(kTarget, "❌ CoreAudio: Failed to get device UID: {}", "the device has no identifier");
    return std::unexpected(std::string("Failed to get device UID: the device has no identifier"));
  }
  brisel_core::log::info(kTarget, "✅ CoreAudio: Default output device: '{}' (UID: {})", device.name.empty() ? "Unknown" : device.name,
                         device.id);

  brisel_core::log::info(kTarget, "🎙️ CoreAudio: Creating process tap (global mono tap)...");
  // What the device plays is heard through its monitor; without one there is nothing to tap.
  auto all = host.devices();
  const ah::DeviceInfo* monitor = nullptr;
  if (all) {
    for (const auto& candidate : *all) {
      if (candidate.can_record && candidate.monitor_of == device.id) {
        monitor = &candidate;
        break;
      }
    }
  }
  if (!monitor) {
    const std::string cause = all ? "the device '" + device.id + "' has no monitor" : all.error();
    brisel_core::log::error(kTarget, "❌ CoreAudio: Failed to create process tap: {}", cause);
    return std::unexpected("Failed to create process tap: " + cause);
  }
  CoreAudioCapture capture;
  capture.host_ = &host;
  capture.output_id_ = device.id;
  capture.only_stream_ = only_stream;
  // One mono mix-down of everything the device plays, made by the server.
  capture.format_ = {1, monitor->default_input ? monitor->default_input->sample_rate : 48000, ah::SampleFormat::F32};
  brisel_core::log::info(kTarget, "✅ CoreAudio: Process tap created - UID: {}", monitor->id);
  brisel_core::log::info(kTarget, "📊 CoreAudio: Tap format - sample_rate: {} Hz, channels: {}", capture.format_.sample_rate,
                         capture.format_.channels);
  brisel_core::log::info(kTarget, "✅ CoreAudio: Aggregate device descriptor created");
  brisel_core::log::info(kTarget, "✅ CoreAudio: Core Audio capture initialized successfully!");
  return capture;
}

std::expected<std::unique_ptr<CoreAudioStream>, std::string> CoreAudioCapture::stream(OutageHooks hooks) && {
  brisel_core::log::info(kTarget, "🎙️ CoreAudio: Creating CoreAudioStream...");
  brisel_core::log::info(kTarget, "✅ CoreAudio: Tap audio format: {} Hz, {} channels", format_.sample_rate, format_.channels);
  auto channel = std::make_shared<TapChannel>(format_.sample_rate);
  brisel_core::log::info(kTarget, "✅ CoreAudio: Initial sample rate: {} Hz", channel->sample_rate());
  brisel_core::log::info(kTarget, "🎙️ CoreAudio: Starting audio device...");

  ah::InputCallbacks callbacks;
  callbacks.data = [channel](std::span<const std::byte> bytes) { push_bytes(*channel, bytes); };
  // The output went away: the stream ends once drained, and says why. When the sound server itself
  // went away the host opens the stream again once the server is back, so the capture waits.
  callbacks.error = [channel, interrupted = std::move(hooks.interrupted)](const std::string& error) {
    if (error.find(ah::kServerGoneText) != std::string::npos) {
      brisel_core::log::warn(kTarget, "CoreAudio: {}", error);
      channel->hand_on_now();
      if (interrupted) interrupted();
      return;
    }
    channel->end_with_error(error);
  };
  callbacks.resumed = std::move(hooks.resumed);
  auto built = host_->build_monitor_stream(output_id_, only_stream_, format_, std::move(callbacks));
  if (!built) {
    brisel_core::log::error(kTarget, "❌ CoreAudio: Failed to create aggregate device: {}", built.error());
    return std::unexpected("Failed to create aggregate device: " + built.error());
  }
  if (auto started = (*built)->play(); !started) {
    brisel_core::log::error(kTarget, "❌ CoreAudio: Failed to start device: {}", started.error());
    return std::unexpected("Failed to start device: " + started.error());
  }
  brisel_core::log::info(kTarget, "✅ CoreAudio: Audio device started successfully!");
  brisel_core::log::info(kTarget, "📊 CoreAudio: Aggregate device sample_rate: {} Hz", format_.sample_rate);
  brisel_core::log::info(kTarget, "✅ CoreAudio: CoreAudioStream created successfully!");
  return std::make_unique<CoreAudioStream>(std::move(channel), std::move(*built));
}

CoreAudioStream::CoreAudioStream(std::shared_ptr<TapChannel> channel, std::unique_ptr<ah::Stream> stream)
    : channel_(std::move(channel)), stream_(std::move(stream)) {}

CoreAudioStream::~CoreAudioStream() {
  brisel_core::log::info(kTarget, "CoreAudioStream dropped, signaling termination");
  channel_->terminate();
  // Closing the server's stream first: no callback can reach the channel afterwards.
  stream_.reset();
}

}  // namespace app_lib::audio::capture::core_audio
