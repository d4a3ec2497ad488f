// On Linux this is a stand-in for the macOS system-audio tap: the sound server's monitor of the
// default output.
// System audio: everything the default output device plays, as one mono stream of 32-bit float
// samples (or only what one playing stream plays). It stands where a process tap would: the sound
// server mixes the output down to mono for us, and the samples reach the consumer through a
// lock-free ring of 131,072 samples (about 2.7 s at 48 kHz) that the server's thread fills.
//
// If the consumer falls behind, the newest samples of each callback that does not fit are
// dropped; from the eleventh such callback in a row the stream ends for good, after what was
// buffered has been handed out. `end_reason` then says why, so the owner can report it.
//
// The capture follows the default output: when the server names another default (a headset
// plugged in, a desktop that moves the call's playback), it moves to the new default's monitor;
// when the output it hears goes away, it opens the default the server falls back to and tells
// its owner once. Only when there is no output to move to does the stream end. (A capture of one
// playing stream stays on that stream.)
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_host.h"

namespace app_lib::audio::capture::core_audio {

inline constexpr std::size_t kRingCapacity = 131072;
// Full callbacks in a row that are still tolerated; the next one ends the stream.
inline constexpr std::uint32_t kOverflowLimit = 10;

// What the server's thread and the consumer share. Public so tests can drive the callback side.
class TapChannel {
 public:
  explicit TapChannel(std::uint32_t sample_rate, std::size_t capacity = kRingCapacity);

  // The callback side: copies what fits, counts full callbacks, wakes the consumer once per wait.
  // Returns the number of samples taken.
  std::size_t process_audio_data(std::span<const float> samples);
  // The device went away (or the server): the stream ends once the ring is drained.
  void end_with_error(std::string reason);

  enum class Poll { Sample, Pending, Ended };
  // The consumer side: the oldest sample, or Pending (the next write wakes `wait`), or Ended.
  Poll poll(float& sample);
  // Blocks until a write (or `interrupt`) since the last Pending poll, or until `timeout`.
  void wait(std::chrono::milliseconds timeout);
  // Wakes a waiting consumer, as a write would.
  void interrupt();
  // Ends the stream from the consumer's side (the stream is being dropped).
  void terminate() { terminate_.store(true); }
  // The stream went away for now: the consumer hands on what it has gathered so far, rather than
  // waiting for a whole batch that would join it to the audio after the outage.
  void hand_on_now();
  // Whether hand_on_now was asked since the last call.
  bool take_hand_on() { return hand_on_.exchange(false); }

  std::uint32_t sample_rate() const { return sample_rate_.load(); }
  std::uint32_t consecutive_overflows() const { return consecutive_overflows_.load(); }
  bool terminated() const { return terminate_.load(); }
  // Why the stream ended by itself: a buffer overflow or the host's error; empty otherwise.
  std::string end_reason() const;
  std::size_t buffered() const;

 private:
  std::vector<float> ring_;
  std::atomic<std::size_t> head_{0};  // next read, advanced by the consumer
  std::atomic<std::size_t> tail_{0};  // next write, advanced by the producer
  std::atomic<std::uint32_t> sample_rate_;
  std::atomic<std::uint32_t> consecutive_overflows_{0};
  std::atomic<bool> terminate_{false};
  std::atomic<bool> overflowed_{false};
  std::atomic<bool> hand_on_{false};

  mutable std::mutex waker_mutex_;
  std::condition_variable waker_;
  bool notified_ = false;
  std::string error_;
  bool warned_ = false;
};

class CoreAudioStream;

// Told when the sound server went away under the capture, and when the stream was opened again
// on the server that came back (before its first samples); and, with the stream's error, when the
// output it heard went away and the capture moved on to the default output (once per loss; when
// there is nothing to move to the stream ends instead, with that error as its reason). Any may be
// empty. `output_lost` runs on the capture's own thread, the others on the host's.
struct OutageHooks {
  std::function<void()> interrupted;
  std::function<void()> resumed;
  std::function<void(const std::string&)> output_lost;
  // The capture now hears this output (its name, else its id); on the capture's own thread.
  std::function<void(const std::string&)> moved = {};
};

// The default output chosen and checked; nothing plays yet.
class CoreAudioCapture {
 public:
  // Reads the default output, its id and name, and checks that it can be heard (its monitor).
  // With `only_stream`, the capture hears only that playback stream. Fails with "Failed to get
  // default output device: {}", "Failed to get device UID: {}" or "Failed to create process tap:
  // {}".
  static std::expected<CoreAudioCapture, std::string> create(platform::audio_host::AudioHost& host,
                                                             std::optional<std::uint32_t> only_stream = std::nullopt);

  // Opens and starts the capture; consumes the capture. Fails with "Failed to create aggregate
  // device: {}" (the stream cannot be opened) or "Failed to start device: {}".
  std::expected<std::unique_ptr<CoreAudioStream>, std::string> stream(OutageHooks hooks = {}) &&;

  const std::string& output_id() const { return output_id_; }
  const platform::audio_host::StreamConfig& format() const { return format_; }

 private:
  CoreAudioCapture() = default;
  platform::audio_host::AudioHost* host_ = nullptr;
  std::string output_id_;
  std::optional<std::uint32_t> only_stream_;
  platform::audio_host::StreamConfig format_;
};

// The running capture; dropping it stops the following and the server's stream before anything
// the callbacks touch is freed.
class CoreAudioStream {
 public:
  ~CoreAudioStream();
  CoreAudioStream(const CoreAudioStream&) = delete;
  CoreAudioStream& operator=(const CoreAudioStream&) = delete;

  std::uint32_t sample_rate() const { return channel_->sample_rate(); }
  TapChannel& channel() { return *channel_; }
  const std::shared_ptr<TapChannel>& shared_channel() const { return channel_; }
  // The id of the output heard now.
  std::string output_id() const;

  // What the capture shares with its callbacks and its following thread.
  struct Follow;

 private:
  friend class CoreAudioCapture;
  CoreAudioStream(std::shared_ptr<TapChannel> channel, std::shared_ptr<Follow> follow);
  std::shared_ptr<TapChannel> channel_;
  std::shared_ptr<Follow> follow_;
};

}  // namespace app_lib::audio::capture::core_audio
