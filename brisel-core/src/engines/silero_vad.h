// The voice-activity layer: the Silero VAD model carried inside the program, and the rule that
// turns its per-frame speech probabilities into utterance starts and ends.
//
// The layer works at 16 kHz on frames of 480 samples (30 ms). A session gets one frame at a time
// and answers with the transitions that frame completes; it keeps the audio of the open utterance
// (and a little before it, for the pre-speech padding) so that an end, or a caller that has to cut
// an utterance short, can have its samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace brisel_core::engines::silero_vad {

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::size_t kFrameSamples = 480;
inline constexpr double kFrameMs = 30.0;

// Gives the probability that a frame holds speech. Stateful: frames must come in order.
class FrameClassifier {
 public:
  virtual ~FrameClassifier() = default;
  virtual std::expected<float, std::string> speech_probability(std::span<const float> frame) = 0;
};

// The Silero VAD v5 model (16 kHz export) on ONNX Runtime, one thread, on the caller's thread.
// The model is trained on 512-sample windows with 64 samples of context before each; every
// frame is therefore scored on the last 576 samples heard, ending with the frame, so it hears
// exactly what it was trained on while the decisions keep the 30 ms frame clock.
class SileroModel final : public FrameClassifier {
 public:
  // Loads the model carried in the program; the error names the runtime's reason.
  static std::expected<std::unique_ptr<SileroModel>, std::string> load();
  ~SileroModel() override;

  // Takes at most 512 new samples.
  std::expected<float, std::string> speech_probability(std::span<const float> frame) override;

  struct Impl;

 private:
  explicit SileroModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct DetectorSettings {
  float positive_threshold = 0.5f;   // above it a frame is speech
  float negative_threshold = 0.35f;  // below it a frame is silence
  double min_speech_ms = 250.0;      // a candidate is reported once it lasted longer than this
  double redemption_ms = 500.0;      // silence must last longer than this to end an utterance
  double pre_speech_pad_ms = 300.0;  // the reported start lies this much before the first speech frame
  double post_speech_pad_ms = 400.0; // the reported end lies this much after the silence began
};

// Times are milliseconds of 16 kHz audio since the session began.
struct SpeechStart {
  double start_ms = 0.0;
};
struct SpeechEnd {
  double start_ms = 0.0;
  double end_ms = 0.0;
  std::vector<float> samples;  // the session's audio for [start, end)
};
using Transition = std::variant<SpeechStart, SpeechEnd>;

// What a voice-activity session offers its caller.
class VadSession {
 public:
  virtual ~VadSession() = default;
  // One frame of 480 samples; the transitions it completes, in order. A model failure leaves the
  // session as it was.
  virtual std::expected<std::vector<Transition>, std::string> process_frame(std::span<const float> frame) = 0;
  // The audio of the reported, still open utterance, from its start to the latest sample; empty
  // when none is open.
  virtual std::span<const float> open_speech_audio() const = 0;
  // Forgets the open utterance or candidate (its caller has ended it); the next speech frame
  // opens a new candidate.
  virtual void reset_speech() = 0;
};

// The detector rule over any classifier:
// - outside speech, a frame above the positive threshold opens a candidate that starts 300 ms
//   before that frame (not before 0);
// - each later frame adds 30 ms to the candidate; a silent frame (below the negative threshold)
//   drops an unreported candidate, and one that has lasted longer than 250 ms is reported;
// - after the report, a frame at or above the negative threshold resets the silence, and silence
//   longer than the redemption time ends the utterance at (silence start + 400 ms).
class DetectorSession final : public VadSession {
 public:
  DetectorSession(std::unique_ptr<FrameClassifier> classifier, DetectorSettings settings);

  std::expected<std::vector<Transition>, std::string> process_frame(std::span<const float> frame) override;
  std::span<const float> open_speech_audio() const override;
  void reset_speech() override;

 private:
  enum class State { Idle, Candidate, Speaking };

  void retain(std::span<const float> frame);
  std::vector<float> audio_between(std::uint64_t from, std::uint64_t to) const;
  void go_idle();

  std::unique_ptr<FrameClassifier> classifier_;
  DetectorSettings settings_;
  State state_ = State::Idle;
  std::uint64_t frames_ = 0;        // frames heard
  double start_ms_ = 0.0;           // of the candidate or utterance
  double candidate_ms_ = 0.0;       // how long the candidate has lasted
  double silence_ms_ = 0.0;         // of the current run of silent frames while speaking
  double silence_start_ms_ = 0.0;
  std::vector<float> audio_;        // retained samples, audio_[0] being sample audio_offset_
  std::uint64_t audio_offset_ = 0;
};

// A session with the model carried in the program, or the model's loading error.
std::expected<std::unique_ptr<VadSession>, std::string> create_silero_session(double redemption_ms);

}  // namespace brisel_core::engines::silero_vad
