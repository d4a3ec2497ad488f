/*
 * Scores each audio frame with a recurrent neural model and turns the scores into utterance start
 * and end events. A frame enters DetectorSession::process_frame, which has the classifier score
 * it, stores its samples and then moves an Idle, Candidate, Speaking state machine on by one step.
 * The model side carries its own window and recurrent state from call to call, so one model
 * instance serves one audio stream. The session side counts time in frames and addresses retained
 * audio by absolute sample number, which lets it trim old samples without disturbing the times it
 * reports.
 */
#include "engines/silero_vad.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

#include "engines/onnx_runtime.h"
#include "engines/silero_vad_model.h"

namespace brisel_core::engines::silero_vad {

namespace {

constexpr std::size_t kWindow = 512;   // the model's window at 16 kHz
constexpr std::size_t kContext = 64;   // samples of the previous window it expects before it
constexpr std::size_t kInput = kContext + kWindow;
// 256 floats, which must equal the product of state_shape in bind().
constexpr std::size_t kState = 2 * 1 * 128;

}  // namespace

// The tensors hold the addresses of the arrays in this object, so it must not be moved or copied
// once bind() has run; SileroModel keeps it on the heap for that reason.
struct SileroModel::Impl {
  Ort::Session session{nullptr};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::array<float, kInput> input{};  // the last kInput samples heard, oldest first
  std::array<float, kState> state{};
  std::array<float, kState> next_state{};
  std::int64_t rate = kSampleRate;
  float probability = 0.0f;
  // Bound once to the arrays above, so a frame costs no allocation.
  std::array<Ort::Value, 3> inputs{Ort::Value{nullptr}, Ort::Value{nullptr}, Ort::Value{nullptr}};
  std::array<Ort::Value, 2> outputs{Ort::Value{nullptr}, Ort::Value{nullptr}};

  void bind() {
    static constexpr std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(kInput)};
    static constexpr std::array<std::int64_t, 3> state_shape{2, 1, 128};
    static constexpr std::array<std::int64_t, 2> output_shape{1, 1};
    inputs[0] = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), input_shape.data(), input_shape.size());
    inputs[1] = Ort::Value::CreateTensor<float>(memory, state.data(), state.size(), state_shape.data(), state_shape.size());
    // A null shape of rank 0 makes the sample rate a scalar tensor.
    inputs[2] = Ort::Value::CreateTensor<std::int64_t>(memory, &rate, 1, nullptr, 0);
    outputs[0] = Ort::Value::CreateTensor<float>(memory, &probability, 1, output_shape.data(), output_shape.size());
    outputs[1] = Ort::Value::CreateTensor<float>(memory, next_state.data(), next_state.size(), state_shape.data(), state_shape.size());
  }
};

SileroModel::SileroModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SileroModel::~SileroModel() = default;

std::expected<std::unique_ptr<SileroModel>, std::string> SileroModel::load() {
  // The model's runtime objects are made with it: without a runtime they cannot be.
  if (auto runtime = ensure_onnx_runtime_available(); !runtime) return std::unexpected("ONNX Runtime unavailable: " + runtime.error());
  try {
    auto impl = std::make_unique<Impl>();
    Ort::SessionOptions options;
    // Detection runs beside recording, transcription and other detectors: one core each.
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    const auto model = embedded_model();
    impl->session = Ort::Session(onnx_environment(), model.data(), model.size(), options);
    // Only now, with the Impl at its final heap address, can the tensors be bound.
    impl->bind();
    return std::unique_ptr<SileroModel>(new SileroModel(std::move(impl)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<float, std::string> SileroModel::speech_probability(std::span<const float> frame) {
  if (frame.size() > kWindow) return std::unexpected("a frame holds at most 512 samples, got " + std::to_string(frame.size()));
  Impl& m = *impl_;
  auto& input = m.input;
  // Shifts the window left by the frame's length and puts the frame at its end. A 480-sample frame
  // leaves the newest 96 old samples in front of it: 96 + 480 = 576.
  std::move(input.begin() + static_cast<std::ptrdiff_t>(frame.size()), input.end(), input.begin());
  std::copy(frame.begin(), frame.end(), input.end() - static_cast<std::ptrdiff_t>(frame.size()));
  // The names pair by position with the tensors in bind(), so both orders must change together.
  static constexpr std::array<const char*, 3> input_names{"input", "state", "sr"};
  static constexpr std::array<const char*, 2> output_names{"output", "stateN"};
  try {
    m.session.Run(Ort::RunOptions{nullptr}, input_names.data(), m.inputs.data(), m.inputs.size(), output_names.data(), m.outputs.data(),
                  m.outputs.size());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Copied by value, not swapped by tensor: the bindings stay fixed, with the model reading state
  // and writing next_state on every run.
  m.state = m.next_state;
  // A model that answers with something other than a probability is treated as hearing nothing.
  return std::isfinite(m.probability) ? std::clamp(m.probability, 0.0f, 1.0f) : 0.0f;
}

namespace {

// Rounds to the nearest sample, so 300 ms gives 4800; zero and negative times give 0.
std::uint64_t ms_to_samples(double ms) { return ms <= 0.0 ? 0 : static_cast<std::uint64_t>(std::llround(ms * kSampleRate / 1000.0)); }

}  // namespace

DetectorSession::DetectorSession(std::unique_ptr<FrameClassifier> classifier, DetectorSettings settings)
    : classifier_(std::move(classifier)), settings_(settings) {}

std::expected<std::vector<Transition>, std::string> DetectorSession::process_frame(std::span<const float> frame) {
  auto probability = classifier_->speech_probability(frame);
  // Returns before the frame is counted or stored, so the clock and the retained audio stay in
  // step.
  if (!probability) return std::unexpected(probability.error());
  const double frame_start_ms = static_cast<double>(frames_) * kFrameMs;
  ++frames_;
  // Runs before the state changes, so the frame that opens a candidate is stored, and the audio
  // trimmed, by the Idle rule, which still leaves the padding in front of it.
  retain(frame);

  std::vector<Transition> transitions;
  const float p = *probability;
  switch (state_) {
    case State::Idle:
      if (p > settings_.positive_threshold) {
        state_ = State::Candidate;
        // For frame 20, starting at 600 ms, the default padding gives a start of 300 ms.
        start_ms_ = std::max(0.0, frame_start_ms - settings_.pre_speech_pad_ms);
        candidate_ms_ = 0.0;
      }
      break;
    case State::Candidate:
      // The opening frame is not counted, so with the default 250 ms the ninth later frame (270
      // ms) reports the start. Scores between the two thresholds keep the candidate going.
      candidate_ms_ += kFrameMs;
      if (p < settings_.negative_threshold) {
        go_idle();  // too short to be speech: dropped without a word
      } else if (candidate_ms_ > settings_.min_speech_ms) {
        state_ = State::Speaking;
        silence_ms_ = 0.0;
        transitions.push_back(SpeechStart{start_ms_});
      }
      break;
    case State::Speaking:
      if (p >= settings_.negative_threshold) {
        silence_ms_ = 0.0;
        break;
      }
      // Zero silence marks the first silent frame of a run, whose start fixes the end time. With
      // 500 ms of redemption, the 17th silent frame (510 ms) closes the utterance.
      if (silence_ms_ == 0.0) silence_start_ms_ = frame_start_ms;
      silence_ms_ += kFrameMs;
      if (silence_ms_ > settings_.redemption_ms) {
        const double end_ms = silence_start_ms_ + settings_.post_speech_pad_ms;
        // The samples are copied out before the state is cleared. If the redemption is shorter
        // than the end padding, end_ms can lie past the audio heard so far, and samples then stops
        // at the last one held.
        transitions.push_back(SpeechEnd{start_ms_, end_ms, audio_between(ms_to_samples(start_ms_), ms_to_samples(end_ms))});
        go_idle();
      }
      break;
  }
  return transitions;
}

// The span points into audio_, so the next process_frame call may invalidate it; a caller that
// needs the samples longer must copy them.
std::span<const float> DetectorSession::open_speech_audio() const {
  if (state_ != State::Speaking) return {};
  const std::uint64_t start = ms_to_samples(start_ms_);
  if (start < audio_offset_) return {};  // cannot happen: audio is kept from the candidate's start
  const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(start - audio_offset_, audio_.size()));
  return std::span<const float>(audio_).subspan(skip);
}

void DetectorSession::reset_speech() { go_idle(); }

// Leaves the frame clock, the retained audio and the classifier's memory alone, so times stay
// continuous and the next candidate can still reach back for its padding.
void DetectorSession::go_idle() {
  state_ = State::Idle;
  candidate_ms_ = 0.0;
  silence_ms_ = 0.0;
}

void DetectorSession::retain(std::span<const float> frame) {
  audio_.insert(audio_.end(), frame.begin(), frame.end());
  // An open candidate or utterance keeps all its audio, however long; the first Idle frame
  // afterwards can trim the backlog.
  if (state_ != State::Idle) return;
  // Outside speech only the pre-speech padding before this frame can still be asked for; keep
  // that and the frame, and let the rest go, in batches so that trimming stays cheap.
  const std::size_t keep = static_cast<std::size_t>(ms_to_samples(settings_.pre_speech_pad_ms)) + frame.size();
  // With the default padding and 480-sample frames, keep is 5280 and trimming waits for 14400
  // samples, then drops at least 9120.
  if (audio_.size() >= 2 * keep + 8 * kFrameSamples) {
    const std::size_t drop = audio_.size() - keep;
    audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(drop));
    // Must advance by exactly the count erased, or every later sample lookup would be displaced.
    audio_offset_ += drop;
  }
}

std::vector<float> DetectorSession::audio_between(std::uint64_t from, std::uint64_t to) const {
  const std::uint64_t held_end = audio_offset_ + audio_.size();
  // Clamping from first and then to against it means the range is never reversed; a request
  // outside the held audio gives a shorter or empty result.
  from = std::clamp(from, audio_offset_, held_end);
  to = std::clamp(to, from, held_end);
  return {audio_.begin() + static_cast<std::ptrdiff_t>(from - audio_offset_), audio_.begin() + static_cast<std::ptrdiff_t>(to - audio_offset_)};
}

std::expected<std::unique_ptr<VadSession>, std::string> create_silero_session(double redemption_ms) {
  auto model = SileroModel::load();
  if (!model) return std::unexpected(model.error());
  // Everything but the redemption time keeps its default, and each session gets its own model
  // because the model remembers the stream.
  DetectorSettings settings;
  settings.redemption_ms = redemption_ms;
  return std::make_unique<DetectorSession>(std::move(*model), settings);
}

}  // namespace brisel_core::engines::silero_vad
