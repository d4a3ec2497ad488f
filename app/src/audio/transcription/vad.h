// Voice-activity detection as the pipeline uses it: a streaming detector that is fed audio in
// pieces of any length and gives back the utterances that ended within them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/speech_segment.h"
#include "engines/silero_vad.h"

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::audio::vad {

// A streaming speech detector (the Silero detector, or a scripted one in tests). Calling order:
// any number of process_audio, then flush; one thread at a time.
class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;
  // Takes samples at the detector's input rate; returns the utterances that ended so far.
  virtual std::expected<std::vector<SpeechSegment>, std::string> process_audio(std::span<const float> samples) = 0;
  // Ends any open utterance and returns the utterances still held.
  virtual std::expected<std::vector<SpeechSegment>, std::string> flush() = 0;
};

// Makes a detector for an input rate and a redemption time in milliseconds, or the error
// "Failed to create VAD session: {}".
using SpeechDetectorFactory =
    std::function<std::expected<std::unique_ptr<SpeechDetector>, std::string>(std::uint32_t input_rate, std::uint32_t redemption_ms)>;

// --- The Silero detector ---

using brisel_core::engines::silero_vad::VadSession;

// Feeds the voice-activity session whole 30 ms frames at 16 kHz, whatever the rate and length of
// the pieces it is given, and collects the utterances the session ends. Made for one recording,
// dictation or batch pass; not for two threads at once.
class ContinuousVadProcessor final : public SpeechDetector {
 public:
  static constexpr std::uint32_t kVadRate = brisel_core::engines::silero_vad::kSampleRate;
  static constexpr std::size_t kChunkSize = brisel_core::engines::silero_vad::kFrameSamples;

  // A processor over the Silero model for input at `input_sample_rate`, or "Failed to create
  // VAD session: {}".
  static std::expected<std::unique_ptr<ContinuousVadProcessor>, std::string> create(std::uint32_t input_sample_rate,
                                                                                    std::uint32_t redemption_ms);
  // A processor over the session given (tests give scripted ones). The rate must be above 0.
  ContinuousVadProcessor(std::uint32_t input_sample_rate, std::unique_ptr<VadSession> session);

  // Converts to 16 kHz, hands over every whole frame and returns the utterances ended so far. A
  // model failure ends the call with "VAD processing failed: {}".
  std::expected<std::vector<SpeechSegment>, std::string> process_audio(std::span<const float> samples) override;
  // Pads what is pending to a frame, force-ends an open utterance at the end of the real input
  // (confidence 0.8) and returns every utterance still queued.
  std::expected<std::vector<SpeechSegment>, std::string> flush() override;
  // One frame of 480 samples at 16 kHz.
  std::expected<void, std::string> process_chunk(std::span<const float> frame);

 private:
  void warn_if_speech_buffer_large();
  std::vector<SpeechSegment> take_queue();

  std::unique_ptr<VadSession> session_;
  std::uint32_t input_sample_rate_;
  std::vector<float> pending_;  // 16 kHz samples short of a whole frame
  std::vector<SpeechSegment> queue_;
  std::vector<float> speech_buffer_;  // frames since the open utterance was reported
  bool in_speech_ = false;
  std::uint64_t speech_start_sample_ = 0;
  std::uint64_t total_samples_ = 0;
  std::uint64_t large_buffer_mark_ = 0;
};

// 16 kHz samples for the detector, from one call's samples at another rate: a 5-sample moving
// average against aliasing, then linear interpolation; no state is carried between calls.
std::vector<float> to_vad_rate(std::span<const float> samples, std::uint32_t input_rate);

// Makes Silero processors: what the pipeline and dictation are given.
SpeechDetectorFactory silero_detector_factory();

// --- Speech chunks of stored audio ---

// How a long pass reports to the job that runs it, and learns that it should stop.
struct VadProgressReporter {
  std::uint32_t base_percentage = 0;  // where this pass starts in the job's overall percentage
  // Receives the overall percentage and the message of stage "vad"; must not throw.
  std::function<void(std::uint32_t overall, const std::string& message)> report;
  std::function<bool()> cancelled;
};

// Re-transcription and transcription of the rest: "retranscription-progress" for the meeting,
// from 20 %, stopped by `cancelled`.
VadProgressReporter retranscription_vad_reporter(shell::AppHandle& app, std::string meeting_id, const std::atomic<bool>& cancelled);
// Import: "import-progress", from 25 %, stopped by `cancelled`.
VadProgressReporter import_vad_reporter(shell::AppHandle& app, const std::atomic<bool>& cancelled);

// Logs under `target` what a whole-file pass found: the count, their lengths and share of the
// audio, and the first ten at debug level.
void log_segment_stats(std::string_view target, const std::vector<SpeechSegment>& segments, double length_seconds,
                       std::uint32_t redemption_ms);

// Every utterance of a 16 kHz mono recording, in time order, with one Silero processor. Blocks.
std::expected<std::vector<SpeechSegment>, std::string> get_speech_chunks(std::span<const float> samples, std::uint32_t redemption_ms);
// The same; recordings over 60 s go in 10 s pieces with progress and the cancel check every 5 %
// ("VAD processing cancelled").
std::expected<std::vector<SpeechSegment>, std::string> get_speech_chunks_with_progress(std::span<const float> samples,
                                                                                       std::uint32_t redemption_ms,
                                                                                       const VadProgressReporter& reporter);
// Either of the two with the detector given; `reporter` may be null.
std::expected<std::vector<SpeechSegment>, std::string> speech_chunks(std::span<const float> samples, std::uint32_t redemption_ms,
                                                                     const VadProgressReporter* reporter,
                                                                     const SpeechDetectorFactory& make_detector);

// Recordings up to this many samples (60 s) go through in one call, without progress.
inline constexpr std::size_t kSinglePassLimit = 960'000;
// The piece length of a longer pass (10 s).
inline constexpr std::size_t kPieceSamples = 160'000;

}  // namespace app_lib::audio::vad
