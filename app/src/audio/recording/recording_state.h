// The shared record of one running recording (the data every part of it shares is in
// audio/running_recording.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/running_recording.h"

namespace app_lib::audio::devices::configuration {
struct AudioDevice;
}

namespace app_lib::audio::recording_state {

// The shared record of one running recording: whether it runs and is paused, the instants its
// durations come from, its devices, the sender into the pipeline and the audio-error rules. Every
// member is safe from any thread; send_audio_chunk and report_error run on audio threads.
//
// Time fields held together are taken in the order recording_start, pause_start, total_pause; the
// sender's lock, when held too, comes before them.
class RecordingState : public RecordingStateSink {
 public:
  using Clock = std::chrono::steady_clock;
  using Device = std::shared_ptr<devices::configuration::AudioDevice>;
  using ErrorCallback = std::function<void(AudioError)>;

  // A new, idle record; `now` is the monotonic clock (tests give their own).
  static std::shared_ptr<RecordingState> create(std::function<Clock::time_point()> now = Clock::now);

  // Runs from now: error counters and the last error cleared; the clock starts at the first chunk
  // with samples (at the instant its samples began), or kFirstSamplesWait from now without one.
  void start_recording();
  // Stops: a source still away is owed its silence up to now (sent on as a chunk of silence
  // alone), then the flags and the pause start cleared (an open pause is not counted), the sender
  // and the device references dropped. Durations stay readable. Harmless when repeated.
  void stop_recording();
  // "Cannot pause when not recording", "Recording is already paused". The pipeline is told to hand
  // on what it holds (kHandOnChunkId).
  std::expected<void, std::string> pause_recording();
  // "Cannot resume when not recording", "Recording is not paused".
  std::expected<void, std::string> resume_recording();

  bool is_recording() const override { return is_recording_.load(); }
  bool is_paused() const { return is_paused_.load(); }

  std::expected<void, ChunkSendError> send_audio_chunk(AudioChunk chunk) override;
  void set_audio_sender(std::optional<AudioSender> sender) override;
  // A second interruption before the first samples after it keeps the first one's start. The
  // whole outage is kept, however long.
  void note_source_interrupted(DeviceType source) override;
  void note_source_resumed(DeviceType source) override;
  // Only while recording: a stop has dropped the device references for good.
  void note_system_output(std::string name) override;

  Device get_microphone_device() const;
  Device get_system_device() const;
  void set_microphone_device(Device device);
  void set_system_device(Device device);

  std::optional<double> get_recording_duration() const override;
  double get_total_pause_duration() const;
  std::optional<double> get_current_pause_duration() const;
  // Recording time without any pause, the one in progress included; not clamped.
  std::optional<double> get_active_recording_duration() const;

  RecordingStats get_stats() const;

  // Counts the error; a non-recoverable kind stops the recording at once, the 10th recoverable
  // one since the start too, and from the 15th error in total each one stops it again. Every
  // error reaches the callback, after any stop.
  void report_error(AudioError kind) override;
  // Whether the last error was a non-recoverable kind.
  bool has_fatal_error() const;
  std::optional<AudioError> last_error() const;
  std::uint32_t error_count() const { return error_count_.load(); }
  std::uint32_t recoverable_error_count() const { return recoverable_error_count_.load(); }
  // Called on the reporting thread, under the callback's lock: it must neither block for long
  // nor set a callback.
  void set_error_callback(ErrorCallback callback);

  // Stops, then forgets everything: the record is as new.
  void cleanup();

 private:
  explicit RecordingState(std::function<Clock::time_point()> now) : now_(std::move(now)) {}
  static double seconds(Clock::duration d);
  // The instant the clock counts from, as of `now` (start_mutex_ held): the first samples' start,
  // else the start plus kFirstSamplesWait once that has passed; nothing while the clock waits.
  std::optional<Clock::time_point> clock_origin(Clock::time_point now) const;
  // Starts the clock at the samples of a chunk of `seconds_long` that arrives now, if it waits.
  void start_clock_at_first_samples(double seconds_long);
  // Sends on the silence owed to each source still away (sender_mutex_ held).
  void close_open_outages(std::optional<double> now);
  // The silence owed to `source`, whose chunk of `chunk_seconds` arrives at `now` on the active
  // clock, for audio the sound server dropped while the whole recording stood still (the process
  // stopped, the machine busy): in samples at `rate`, none while it keeps up (sender_mutex_ held).
  std::uint64_t owed_for_standstill(DeviceType source, double now, double chunk_seconds, std::uint32_t rate);

  std::function<Clock::time_point()> now_;
  mutable std::mutex microphone_mutex_;
  Device microphone_device_;
  mutable std::mutex system_mutex_;
  Device system_device_;
  mutable std::mutex sender_mutex_;
  std::optional<AudioSender> audio_sender_;
  RecordingStats stats_;  // under sender_mutex_: counted where the chunk is sent
  // A source's outage on the active clock, under sender_mutex_.
  struct Outage {
    std::optional<double> since;    // active seconds when its stream went away
    bool reopened = false;          // its stream is open again: its next samples end the outage
    std::uint32_t rate = 48000;     // the rate of its chunks
  };
  Outage microphone_outage_;
  Outage system_outage_;
  // A source's time line against the active clock, under sender_mutex_. After the process stood
  // still, the sound server hands over what it kept (a burst) and drops the rest: the source then
  // runs behind the clock by what was dropped, steadily; that is owed as silence once every source
  // that delivers is seen to lag so (a source that alone falls silent is the mixer's business).
  struct Pace {
    double delivered = 0.0;    // seconds of its time line so far: samples and owed silence
    double settled_lag = 0.0;  // how far it lags while all is well (its latency)
    double lag = 0.0;          // as of its last chunk
    std::optional<Clock::time_point> behind_since;
    double lag_when_behind = 0.0;
    std::uint64_t pending_gap = 0;  // owed before its next chunk, in its samples
    std::uint32_t rate = 48000;
  };
  Pace microphone_pace_;
  Pace system_pace_;
  mutable std::mutex error_mutex_;
  std::optional<AudioError> last_error_;
  mutable std::mutex callback_mutex_;
  ErrorCallback error_callback_;
  mutable std::mutex start_mutex_;
  std::optional<Clock::time_point> start_requested_;  // when start_recording ran
  std::optional<Clock::time_point> recording_start_;  // the clock's origin, once its first samples came
  mutable std::mutex pause_start_mutex_;
  std::optional<Clock::time_point> pause_start_;
  mutable std::mutex total_pause_mutex_;
  Clock::duration total_pause_{};
  std::atomic<std::uint32_t> error_count_{0};
  std::atomic<std::uint32_t> recoverable_error_count_{0};
  std::atomic<bool> is_recording_{false};
  std::atomic<bool> is_paused_{false};
};

}  // namespace app_lib::audio::recording_state
