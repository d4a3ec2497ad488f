// The single consumer of one recording's audio: it lines the microphone and the system audio up
// in 100 ms windows, hands each side to the per-source files, mixes them, finds speech in the mix
// for live transcription and sends the mix to the recording saver.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/capture/batch_processor.h"
#include "audio/devices/device_detection.h"
#include "audio/running_recording.h"
#include "audio/transcription/vad.h"
#include "shell/channel.h"
#include "shell/runtime.h"

namespace app_lib::audio::pipeline {

// The log target of every file of the module.
inline constexpr char kTarget[] = "app_lib::audio::pipeline";

using recording_state::AudioChunk;
using recording_state::AudioReceiver;
using recording_state::AudioSender;
using recording_state::DeviceType;
using SamplesSender = shell::Sender<std::vector<float>>;

// Flush signals ride the input channel as chunks with the eleven highest ids.
inline constexpr std::uint64_t kFirstFlushSignalId = UINT64_MAX - 10;
// The signal number (0 to 10) of a chunk id, or nothing for an ordinary chunk.
std::optional<unsigned> flush_signal_number(std::uint64_t chunk_id);
// The chunk that carries signal `number` (0 to 10): no samples, 16 kHz, time 0, microphone.
AudioChunk flush_signal(unsigned number);

// The window length and each side's queue limit. A window is also the piece the recording's
// on-disk journal grows by: what a killed program loses is at most about one window plus the
// capture's latency, so it stays short.
inline constexpr unsigned kWindowMs = 100;
inline constexpr unsigned kMaxBufferedMs = 4800;
// How far (in its own samples) a source may run ahead of a lagging one before the mixer stops
// waiting for it; also how long a source may deliver nothing, while the other delivers, before
// it counts as stopped.
inline constexpr unsigned kLagBoundMs = 1200;
inline constexpr std::uint32_t kRedemptionMs = 500;
// While an outage's silence is paid out (hours of it, when the sound server was away that long),
// each outlet is let hold at most this many windows (10 s): the silence would otherwise be made
// at once and wait in memory for the saver. An outlet whose receiver takes nothing for
// kOutletStall is not waited for again until the silence is paid.
inline constexpr std::size_t kOutletBacklogWindows = 100;
inline constexpr std::chrono::seconds kOutletStall{2};
// Speech segments shorter than this (50 ms at 16 kHz) are dropped.
inline constexpr std::size_t kMinSegmentSamples = 800;

// A queue of one side's samples with a fixed room; past it the oldest samples are dropped.
class SampleQueue {
 public:
  explicit SampleQueue(std::size_t capacity);
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return storage_.size(); }
  // Appends, and returns how many of the oldest samples were dropped to make room.
  std::size_t push(std::span<const float> samples);
  // Moves the oldest `count` samples (at most size()) to `out`.
  void pop_into(std::size_t count, float* out);

 private:
  std::vector<float> storage_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class AudioMixerRingBuffer {
 public:
  explicit AudioMixerRingBuffer(std::uint32_t sample_rate);
  std::size_t window_size() const { return window_size_; }
  std::size_t max_buffer_size() const { return max_buffer_size_; }
  std::size_t buffered(DeviceType type) const { return queue(type).size(); }
  // Silence still to come out of an outage, on the side that owes more.
  std::size_t silence_owed() const { return std::max(mic_gap_.length, system_gap_.length); }

  // `gap_before` samples of silence go on the side's time line before `samples` (they take no
  // room in its queue). While one side's silence waits for the other side to come back, it does
  // not count as that side running ahead. Zeros the windows already gave the side while it
  // delivered nothing (the other side went on without it) are part of that silence: only the rest
  // of the gap is added, so a source that comes back is heard where the clock says.
  void add_samples(DeviceType type, std::span<const float> samples, std::size_t gap_before = 0);
  // (microphone, system), each window_size() long, once both sides hold a whole window. The two
  // capture streams arrive with their own jitter: a side that lags is waited for, so that its
  // audio is not cut into pieces by zeros, until the other side holds a window plus the lag
  // bound, or until the lagging side has delivered nothing for the lag bound (it stopped, or
  // there is no such source): then a window is cut as soon as one side holds a whole one, the
  // other giving what it has, padded with zeros.
  std::optional<std::pair<std::vector<float>, std::vector<float>>> extract_window();
  // At the end of the input: what is left of both sides (less than a window), each padded with
  // zeros to the longer one; nothing when both are empty.
  std::optional<std::pair<std::vector<float>, std::vector<float>>> extract_remaining();
  // A pause: what both sides hold (at most a window), no zeros for what one side has not
  // delivered yet, which would make the recording longer than it ran. A side that counts as
  // stopped (it delivered nothing for the lag bound) does not hold the other back. Nothing when
  // one side holds none. A side that never delivered anything is not there at all.
  std::optional<std::pair<std::vector<float>, std::vector<float>>> extract_common();

 private:
  // Silence on a side's time line: `length` samples after the first `at` of its queue.
  struct Gap {
    std::size_t at = 0;
    std::size_t length = 0;
    // Zeros the side was given beyond its samples and its gap since it last delivered any.
    std::size_t padded = 0;
  };
  const SampleQueue& queue(DeviceType type) const { return type == DeviceType::Microphone ? mic_ : system_; }
  std::pair<std::vector<float>, std::vector<float>> take(std::size_t length);
  // Moves up to `length` of a side's time line (queued samples, the gap's silence where it falls)
  // to `out`, which holds zeros.
  static void take_side(SampleQueue& queue, Gap& gap, std::size_t length, float* out);

  std::size_t window_size_;
  std::size_t max_buffer_size_;
  std::size_t lag_bound_;
  SampleQueue mic_;
  SampleQueue system_;
  Gap mic_gap_;
  Gap system_gap_;
  // Samples the other side delivered since this side last delivered any.
  std::size_t mic_silent_for_ = 0;
  std::size_t system_silent_for_ = 0;
  bool mic_seen_ = false;
  bool system_seen_ = false;
};

struct ProfessionalAudioMixer {
  // As long as the longer window; each sample the sum of both (a missing one counts as 0), beyond
  // +-1 replaced by its sign.
  static std::vector<float> mix_window(std::span<const float> mic, std::span<const float> system);
};

// The pipeline's outlets besides live transcription; the manager sets them after construction.
struct PipelineOutlets {
  std::optional<AudioSender> recording_sender;  // mixed windows to the recording saver
  std::optional<SamplesSender> mic_sender;      // microphone windows to the per-source files
  std::optional<SamplesSender> system_sender;   // system windows to the per-source files
};

struct DeviceInfo {
  std::string name;
  device_detection::InputDeviceKind kind = device_detection::InputDeviceKind::Unknown;
};

class AudioPipeline {
 public:
  // Builds the pipeline around its input; fails with the detector's creation error, closing the
  // input and releasing the other handles.
  static std::expected<std::unique_ptr<AudioPipeline>, std::string> create(
      AudioReceiver receiver, AudioSender transcription_sender, std::shared_ptr<recording_state::RecordingStateSink> recording_state,
      std::uint32_t sample_rate, const DeviceInfo& mic, const DeviceInfo& system, const vad::SpeechDetectorFactory& detector_factory,
      shell::Runtime& runtime);

  void set_outlets(PipelineOutlets outlets) { outlets_ = std::move(outlets); }

  // The task: runs until every sender of the input is gone, then sends what is left and ends,
  // closing every outlet with the pipeline.
  void run();

  // Flushes the detector and sends the segments it releases; a failure is only logged.
  void flush_remaining_audio();

  std::uint64_t chunks_processed() const { return chunks_processed_; }
  std::uint64_t segments_sent() const { return segments_sent_; }
  std::shared_ptr<batch_processor::SharedList<batch_processor::AudioMetricsSummary>> metrics() const { return metrics_.summaries(); }

 private:
  AudioPipeline(std::unique_ptr<vad::SpeechDetector> vad, std::uint32_t sample_rate, AudioReceiver receiver,
                AudioSender transcription_sender, std::shared_ptr<recording_state::RecordingStateSink> recording_state,
                shell::Runtime& runtime);

  void handle_chunk(AudioChunk chunk);
  // Sends what waits in the queues (the recording's end) through the window steps.
  void send_remaining_windows();
  // A pause: sends what both sides hold through the window steps; what one side holds beyond the
  // other waits for the resume.
  void send_common_windows();
  void process_window(std::vector<float> mic, std::vector<float> system, double timestamp);
  // While the mixer pays out an outage's silence, waits for the outlets to take what they hold.
  void pace_outlets();
  void send_segment(vad::SpeechSegment segment, bool final);

  std::unique_ptr<vad::SpeechDetector> vad_;
  AudioMixerRingBuffer ring_buffer_;
  batch_processor::AudioMetricsBatcher metrics_;
  AudioReceiver receiver_;
  AudioSender transcription_sender_;
  std::shared_ptr<recording_state::RecordingStateSink> recording_state_;
  std::uint64_t segments_sent_ = 0;
  std::uint64_t chunks_processed_ = 0;
  PipelineOutlets outlets_;
  std::uint32_t sample_rate_;
  double last_timestamp_ = 0.0;
  bool outlets_stalled_ = false;  // an outlet took nothing for kOutletStall during this silence
};

// Wires one recording's audio path: the input channel, the pipeline around it and its task.
class AudioPipelineManager {
 public:
  AudioPipelineManager(shell::Runtime& runtime, vad::SpeechDetectorFactory detector_factory);

  // Builds and starts a pipeline; the recording state's sender then feeds it. On failure nothing
  // is started and the manager keeps what it held.
  std::expected<void, std::string> start(std::shared_ptr<recording_state::RecordingStateSink> recording_state,
                                         AudioSender transcription_sender, std::uint32_t sample_rate,
                                         std::optional<AudioSender> saver_sender, const DeviceInfo& mic, const DeviceInfo& system,
                                         std::optional<SamplesSender> mic_raw_sender, std::optional<SamplesSender> system_raw_sender);

  // The stop: sends the flush signals, closes the input (the recording state's sender too) and
  // waits for the task to end.
  void force_flush_and_stop();

  bool has_sender() const { return sender_.has_value(); }
  // The running task; ready once it has ended. Taking it leaves the manager without one.
  std::optional<std::future<void>> take_task();

 private:
  shell::Runtime& runtime_;
  vad::SpeechDetectorFactory detector_factory_;
  std::optional<std::future<void>> task_;
  std::optional<AudioSender> sender_;
  std::weak_ptr<recording_state::RecordingStateSink> recording_state_;
};

}  // namespace app_lib::audio::pipeline
