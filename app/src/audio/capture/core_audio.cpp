// On Linux this is a stand-in for the macOS system-audio tap: the sound server's monitor of the
// default output.

#include "audio/capture/core_audio.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "log/log.h"

namespace app_lib::audio::capture::core_audio {

namespace ah = platform::audio_host;

namespace {
constexpr auto kTarget = "app_lib::audio::capture::core_audio";
// How long a capture whose output went away tries to open the default output the server falls
// back to, and how often.
constexpr std::chrono::milliseconds kLostOutputWait{1000};
constexpr std::chrono::milliseconds kLostOutputRetry{100};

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

struct CoreAudioStream::Follow : std::enable_shared_from_this<Follow> {
  ah::AudioHost* host = nullptr;
  std::shared_ptr<TapChannel> channel;
  std::optional<std::uint32_t> only_stream;
  ah::StreamConfig format;
  OutageHooks hooks;

  // Guards what follows. Never held while calling the host: the host's callbacks take it.
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::string output_id;
  std::unique_ptr<ah::Stream> stream;
  std::uint64_t generation = 0;  // the stream whose callbacks count
  bool recheck = false;
  std::optional<std::string> lost;  // the counting stream's error: its output went away
  bool stopping = false;
  bool following = false;
  // The server went away under the stream and it has not been opened again since.
  bool away = false;

  std::unique_ptr<ah::Subscription> subscription;
  std::thread thread;

  // The callbacks of the stream of `generation`: an error of a stream already replaced is not
  // the capture's any more.
  ah::InputCallbacks callbacks(std::uint64_t stream_generation) {
    ah::InputCallbacks out;
    out.data = [channel = channel](std::span<const std::byte> bytes) { push_bytes(*channel, bytes); };
    // When the sound server itself went away the host opens the stream again once the server is
    // back, so the capture waits.
    out.error = [weak = weak_from_this(), channel = channel, interrupted = hooks.interrupted, stream_generation](const ah::StreamError& failure) {
      const std::string& error = failure.message();
      if (failure.kind() == ah::StreamFailure::ServerGone) {
        brisel_core::log::warn(kTarget, "CoreAudio: {}", error);
        channel->hand_on_now();
        if (auto self = weak.lock()) {
          std::lock_guard lock(self->mutex);
          self->away = true;
        }
        if (interrupted) interrupted();
        return;
      }
      if (auto self = weak.lock(); self && self->note_lost(stream_generation, error)) return;
      // Not followed: the stream ends once drained, and says why.
      channel->end_with_error(error);
    };
    out.resumed = [weak = weak_from_this(), resumed = hooks.resumed] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex);
        self->away = false;
      }
      if (resumed) resumed();
    };
    return out;
  }

  // The stream of `stream_generation` failed: the following thread moves the capture on. False
  // when nothing follows the output (the caller ends the stream).
  bool note_lost(std::uint64_t stream_generation, const std::string& error) {
    {
      std::lock_guard lock(mutex);
      if (!following) return false;
      if (stream_generation != generation || lost) return true;
      lost = error;
    }
    wake.notify_all();
    return true;
  }

  void start_following() {
    {
      std::lock_guard lock(mutex);
      following = true;
    }
    subscription = host->subscribe([weak = weak_from_this()](ah::Change change) {
      if (change != ah::Change::DefaultsChanged && change != ah::Change::DeviceRemoved) return;
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex);
        self->recheck = true;
      }
      self->wake.notify_all();
    });
    thread = std::thread([self = shared_from_this()] { self->run(); });
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
    subscription.reset();
    std::unique_ptr<ah::Stream> closing;
    {
      std::lock_guard lock(mutex);
      closing = std::move(stream);
    }
    // Closed before anything its callbacks touch is freed.
    closing.reset();
  }

  // The following thread: whenever the server's defaults or devices change, or the stream's
  // output went away, the capture is put on the default output.
  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || recheck || lost.has_value(); });
      if (stopping) return;
      recheck = false;
      const auto went_away = std::exchange(lost, std::nullopt);
      const std::string current = output_id;
      lock.unlock();
      const bool ended = follow_default(current, went_away);
      lock.lock();
      if (ended) return;
    }
  }

  // Puts the capture on the default output; true when the stream ended because its output went
  // away and no other could be opened.
  bool follow_default(const std::string& current, const std::optional<std::string>& went_away) {
    const auto give_up_at = std::chrono::steady_clock::now() + kLostOutputWait;
    for (;;) {
      std::string failure;
      auto output = host->default_output_device();
      if (!output) {
        failure = output.error();
      } else if (!*output || (*output)->id.empty()) {
        failure = "the sound server has no default output device";
      } else if ((*output)->id == current && !went_away) {
        return false;  // still on the default
      } else if (auto moved = move_to((*output)->id, (*output)->name); moved) {
        if (went_away) {
          brisel_core::log::warn(kTarget, "CoreAudio: the output '{}' went away ({}); now capturing the default output '{}'", current,
                                 *went_away, (*output)->id);
          if (hooks.output_lost) hooks.output_lost(*went_away);
        }
        return false;
      } else {
        failure = moved.error();
      }
      if (!went_away) {
        // The stream on the output it has still runs: it stays there until the next change.
        brisel_core::log::warn(kTarget, "CoreAudio: could not move to the new default output: {}", failure);
        return false;
      }
      // The server may not have settled on its new default yet.
      std::unique_lock lock(mutex);
      if (std::chrono::steady_clock::now() >= give_up_at ||
          wake.wait_until(lock, std::min(give_up_at, std::chrono::steady_clock::now() + kLostOutputRetry), [&] { return stopping; })) {
        if (stopping) return true;
        lock.unlock();
        brisel_core::log::error(kTarget, "CoreAudio: the output '{}' went away and no other output could be opened: {}", current, failure);
        channel->end_with_error(*went_away);
        return true;
      }
    }
  }

  // Opens the monitor of `id` and puts it in the place of the running stream: the old one is
  // closed before the new one plays, so no audio is heard twice.
  std::expected<void, std::string> move_to(const std::string& id, const std::string& name) {
    std::uint64_t next = 0;
    {
      std::lock_guard lock(mutex);
      next = generation + 1;
    }
    auto built = host->build_monitor_stream(id, only_stream, format, callbacks(next));
    if (!built) return std::unexpected(built.error());
    ah::Stream* fresh = built->get();
    std::unique_ptr<ah::Stream> old;
    bool was_away = false;
    {
      std::lock_guard lock(mutex);
      if (stopping) return {};  // `built` closes on its way out
      old = std::exchange(stream, std::move(*built));
      generation = next;
      output_id = id;
      lost.reset();  // an error of the stream being replaced is no longer the capture's
      was_away = std::exchange(away, false);
    }
    old.reset();
    // The output did not come back with the server, this one did: the capture is back, as if its
    // stream had been opened again (told before its first samples).
    if (was_away && hooks.resumed) hooks.resumed();
    if (auto played = fresh->play(); !played) return std::unexpected(played.error());
    brisel_core::log::info(kTarget, "CoreAudio: capturing what '{}' ({}) plays", name.empty() ? id : name, id);
    if (hooks.moved) hooks.moved(name.empty() ? id : name);
    return {};
  }
};

std::expected<std::unique_ptr<CoreAudioStream>, std::string> CoreAudioCapture::stream(OutageHooks hooks) && {
  brisel_core::log::info(kTarget, "🎙️ CoreAudio: Creating CoreAudioStream...");
  brisel_core::log::info(kTarget, "✅ CoreAudio: Tap audio format: {} Hz, {} channels", format_.sample_rate, format_.channels);
  auto channel = std::make_shared<TapChannel>(format_.sample_rate);
  brisel_core::log::info(kTarget, "✅ CoreAudio: Initial sample rate: {} Hz", channel->sample_rate());
  brisel_core::log::info(kTarget, "🎙️ CoreAudio: Starting audio device...");

  auto follow = std::make_shared<CoreAudioStream::Follow>();
  follow->host = host_;
  follow->channel = channel;
  follow->only_stream = only_stream_;
  follow->format = format_;
  follow->hooks = std::move(hooks);
  follow->output_id = output_id_;
  auto built = host_->build_monitor_stream(output_id_, only_stream_, format_, follow->callbacks(0));
  if (!built) {
    brisel_core::log::error(kTarget, "❌ CoreAudio: Failed to create aggregate device: {}", built.error());
    return std::unexpected("Failed to create aggregate device: " + built.error());
  }
  if (auto started = (*built)->play(); !started) {
    brisel_core::log::error(kTarget, "❌ CoreAudio: Failed to start device: {}", started.error());
    return std::unexpected("Failed to start device: " + started.error());
  }
  follow->stream = std::move(*built);
  // One playing stream's capture stays on that stream wherever it plays.
  if (!only_stream_) follow->start_following();
  brisel_core::log::info(kTarget, "✅ CoreAudio: Audio device started successfully!");
  brisel_core::log::info(kTarget, "📊 CoreAudio: Aggregate device sample_rate: {} Hz", format_.sample_rate);
  brisel_core::log::info(kTarget, "✅ CoreAudio: CoreAudioStream created successfully!");
  return std::unique_ptr<CoreAudioStream>(new CoreAudioStream(std::move(channel), std::move(follow)));
}

CoreAudioStream::CoreAudioStream(std::shared_ptr<TapChannel> channel, std::shared_ptr<Follow> follow)
    : channel_(std::move(channel)), follow_(std::move(follow)) {}

CoreAudioStream::~CoreAudioStream() {
  brisel_core::log::info(kTarget, "CoreAudioStream dropped, signaling termination");
  channel_->terminate();
  follow_->stop();
}

std::string CoreAudioStream::output_id() const {
  std::lock_guard lock(follow_->mutex);
  return follow_->output_id;
}

}  // namespace app_lib::audio::capture::core_audio
