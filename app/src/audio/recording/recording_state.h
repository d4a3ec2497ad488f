// The unit of audio on a recording's channels, its source, the audio error kinds, and what the
// capture and the pipeline need of one running recording.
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

#include "error/typed_error.h"
#include "shell/channel.h"

namespace app_lib::audio::devices::configuration {
struct AudioDevice;
}

namespace app_lib::audio::recording_state {

// The source of a chunk or a stream.
enum class DeviceType { Microphone, System };

std::string_view device_type_name(DeviceType type);

// One piece of audio on a recording channel: mono samples, nominally in [-1, 1].
struct AudioChunk {
  std::vector<float> data;
  std::uint32_t sample_rate = 0;
  double timestamp = 0.0;  // seconds on the recording's time line
  std::uint64_t chunk_id = 0;
  DeviceType device_type = DeviceType::Microphone;
  // Samples of silence the recording's time line holds before `data`: the time its source's
  // stream was away (a sound server that went away and came back).
  std::uint64_t gap_before = 0;
};

// The id of a chunk that carries no audio but tells the pipeline to hand on what its mixer holds
// now (a pause begins), so that nothing waits in memory while the recording takes no audio.
inline constexpr std::uint64_t kHandOnChunkId = UINT64_MAX - 11;

using AudioSender = shell::Sender<AudioChunk>;
using AudioReceiver = shell::Receiver<AudioChunk>;

// The kinds of audio failure the capture reports, in this order.
enum class AudioError {
  DeviceDisconnected,
  StreamFailed,
  ProcessingFailed,
  TranscriptionFailed,
  ChannelClosed,
  InitializationFailed,
  ConfigurationError,
  PermissionDenied,
  BufferOverflow,
  SampleRateUnsupported,
};

// "DeviceDisconnected", ...: the kind's name in log lines.
std::string_view audio_error_name(AudioError kind);
// The kind's user-facing text ("Audio device was disconnected", ...).
std::string_view audio_error_text(AudioError kind);
// Whether the recording may go on after this kind.
bool is_recoverable(AudioError kind);

// Why send_audio_chunk did not hand a chunk on. NotReady: no sender is set yet, which a capture
// that starts before its pipeline meets and passes over; Failed: the pipeline's input is gone.
enum class ChunkSendFailure { NotReady, Failed };
using ChunkSendError = brisel_core::error::TypedError<ChunkSendFailure>;

// What the capture conditioning and the pipeline manager need of one running recording. The
// recording state implements it; it is shared by pointer with the capture streams, whose calls
// come from audio threads, so every member must be safe to call from any thread and never wait
// for long.
class RecordingStateSink {
 public:
  virtual ~RecordingStateSink() = default;
  // Whether the recording runs; captures do no work while it does not.
  virtual bool is_recording() const = 0;
  // Seconds on the recording's clock, pauses included; nothing before the start. The clock runs
  // from the recording's first samples (0 until they come), so that the audio and the clock agree.
  virtual std::optional<double> get_recording_duration() const = 0;
  // Hands a chunk to the pipeline's input. While paused the chunk is dropped and the call
  // succeeds; without a sender it fails NotReady ("Audio pipeline not ready - no sender
  // available"), and Failed ("Failed to send audio chunk") when the sender's receiver is gone.
  virtual std::expected<void, ChunkSendError> send_audio_chunk(AudioChunk chunk) = 0;
  // Counts the error and may stop the recording.
  virtual void report_error(AudioError kind) = 0;
  // Replaces the sender that send_audio_chunk uses (none drops it).
  virtual void set_audio_sender(std::optional<AudioSender> sender) = 0;
  // The source's stream went away and was opened again: the active time from the moment it went
  // away to its first samples after the reopening is owed to the recording as silence, carried by
  // that first chunk (`gap_before`).
  virtual void note_source_interrupted(DeviceType) {}
  virtual void note_source_resumed(DeviceType) {}
  // The system audio now hears the output of that name (the capture followed a new default, or
  // the output it heard went away): the recording names it from now on.
  virtual void note_system_output(std::string) {}
};

// How long the recording's clock waits for the first samples before it runs anyway (devices that
// never deliver still give the recording a length).
inline constexpr std::chrono::milliseconds kFirstSamplesWait{2000};

// Chunks handed to the pipeline so far, and their samples per source (the saved audio's length
// follows the microphone's).
struct RecordingStats {
  std::uint64_t chunks_processed = 0;
  std::uint64_t microphone_samples = 0;
  std::uint64_t system_samples = 0;
};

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
