/*
 * Runs speaker models directly on ONNX Runtime and compares the shapes they really produce with
 * what their metadata leads a reader to expect. Both graph classes open the same way: read the
 * metadata, make sure of the runtime, then create the session and derive sample counts from the
 * stated integers. The embedding graph is measured with synthetic features, one length at a time,
 * and remembers the widths it found. The segmentation graph is run on real samples, a single
 * window or a whole recording cut into overlapping windows. Exceptions from opening or running a
 * session come back as error text through run_guarded.
 */
#include "engines/speaker_graphs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <vector>

#include "engines/onnx_model_info.h"
#include "engines/onnx_runtime.h"

namespace brisel_core::engines::speaker_graphs {

namespace {

namespace fs = std::filesystem;
namespace onnx = onnx_model_info;

// Gives text such as "[1, 589, 7]" for the error messages; an empty shape gives "[]".
std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// May throw, and needs the runtime to be available already, so both open() methods check that
// first and call this inside run_guarded.
Ort::Session open_session(const fs::path& model) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  return Ort::Session(onnx_environment(), model.c_str(), options);
}

// The shape of the float tensor a run answered; an error when it is no float tensor.
std::expected<std::vector<std::int64_t>, std::string> float_shape(const Ort::Value& value, std::string_view name) {
  if (!value.IsTensor()) return std::unexpected("its output " + std::string(name) + " is not a tensor");
  const auto info = value.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return std::unexpected("its output " + std::string(name) + " is not of floats");
  return info.GetShape();
}

// Runs `step`, an Ort::Exception (a graph the runtime cannot run) becoming its reason.
template <typename Step>
auto run_guarded(Step&& step) -> decltype(step()) {
  // The step has to return a std::expected with a string error, because the catch branch returns
  // its reason through the same type.
  try {
    return step();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// A metadata entry the metadata check made sure of.
std::int64_t stated_integer(const onnx::ModelInfo& info, std::string_view key) { return info.integer(key).value_or(0); }

}  // namespace

// --- The embedding graph ---

struct EmbeddingGraph::State {
  // Kept for the object's whole life: each run passes the runtime pointers to the tensor names
  // stored in here.
  onnx::ModelInfo info;
  Ort::Session session;
  std::int64_t feat_dim;
  std::size_t frame_length;
  std::size_t frame_shift;
  std::size_t output_dim;
};

EmbeddingGraph::EmbeddingGraph(std::unique_ptr<State> state) : state_(std::move(state)) {}
EmbeddingGraph::~EmbeddingGraph() = default;

std::expected<std::unique_ptr<EmbeddingGraph>, std::string> EmbeddingGraph::open(const fs::path& model) {
  auto info = onnx::read(model);
  if (!info) return std::unexpected(info.error());
  if (auto runtime = ensure_onnx_runtime_available(); !runtime) return std::unexpected(runtime.error());
  return run_guarded([&]() -> std::expected<std::unique_ptr<EmbeddingGraph>, std::string> {
    // The library's features: frames of window_size_ms every window_stride_ms at the model's rate.
    const auto per_ms = static_cast<double>(stated_integer(*info, "sample_rate")) / 1000.0;
    // Turns milliseconds into whole samples, dropping fractions: at 16000 Hz there are 16 per ms,
    // so a 25 ms frame is 400 samples and a 10 ms stride is 160. A missing entry reads as 0, which
    // the next check refuses for the frame and the stride.
    auto state = std::unique_ptr<State>(new State{*info, open_session(model), stated_integer(*info, "feat_dim"),
                                                  static_cast<std::size_t>(per_ms * static_cast<double>(stated_integer(*info, "window_size_ms"))),
                                                  static_cast<std::size_t>(per_ms * static_cast<double>(stated_integer(*info, "window_stride_ms"))),
                                                  static_cast<std::size_t>(stated_integer(*info, "output_dim"))});
    // width() uses the second input and the second output, and frames_of() divides by the stride,
    // so none of these may be missing or zero.
    if (state->info.inputs.size() < 2 || state->info.outputs.size() < 2 || state->frame_length == 0 || state->frame_shift == 0) {
      return std::unexpected(std::string("it is not laid out as a speaker embedding model"));
    }
    return std::unique_ptr<EmbeddingGraph>(new EmbeddingGraph(std::move(state)));
  });
}

std::size_t EmbeddingGraph::stated_width() const { return state_->output_dim; }

// With frames of 400 samples every 160, 399 samples give 0 frames, 400 give 1, and 16000 give 1 +
// 15600 / 160 = 98. The early return also keeps the unsigned subtraction from wrapping.
std::int64_t EmbeddingGraph::frames_of(std::size_t samples) const {
  if (samples < state_->frame_length) return 0;
  return static_cast<std::int64_t>(1 + (samples - state_->frame_length) / state_->frame_shift);
}

// Builds an input of the asked length, runs the graph and takes the width from the shape of the
// answer, not from the metadata. Only a successful measurement is remembered; a length that failed
// is run again when asked for again.
std::expected<std::size_t, std::string> EmbeddingGraph::width(std::int64_t frames) {
  if (auto known = widths_.find(frames); known != widths_.end()) return known->second;
  auto measured = run_guarded([&]() -> std::expected<std::size_t, std::string> {
    State& s = *state_;
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensors below borrow this buffer and `length`, so both have to live until the run is
    // over. With 80 features and 98 frames it holds 7840 values.
    std::vector<float> features(static_cast<std::size_t>(s.feat_dim * frames));
    for (std::size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(std::sin(0.1 * static_cast<double>(i)));
    const std::array<std::int64_t, 3> feature_shape{1, s.feat_dim, frames};
    std::int64_t length = frames;
    const std::array<std::int64_t, 1> length_shape{1};
    std::array<Ort::Value, 2> inputs{
        Ort::Value::CreateTensor<float>(memory, features.data(), features.size(), feature_shape.data(), feature_shape.size()),
        Ort::Value::CreateTensor<std::int64_t>(memory, &length, 1, length_shape.data(), length_shape.size())};
    const std::array<const char*, 2> input_names{s.info.inputs[0].name.c_str(), s.info.inputs[1].name.c_str()};
    const char* output_name = s.info.outputs[1].name.c_str();
    // Asks for the second output alone, the embedding, which is therefore at index 0 of the
    // results.
    auto outputs = s.session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(), &output_name, 1);
    auto shape = float_shape(outputs.at(0), s.info.outputs[1].name);
    if (!shape) return std::unexpected(shape.error());
    // One utterance went in, so the first axis must be 1; a width below 1 is refused before the
    // cast to an unsigned size.
    if (shape->size() != 2 || (*shape)[0] != 1 || (*shape)[1] < 1) {
      return std::unexpected("its embedding for one utterance of " + std::to_string(frames) + " frames has the shape " + shape_text(*shape) +
                             ", not [1, width]");
    }
    return static_cast<std::size_t>((*shape)[1]);
  });
  if (measured) widths_.emplace(frames, *measured);
  return measured;
}

// --- The segmentation graph ---

struct SegmentationGraph::State {
  onnx::ModelInfo info;
  Ort::Session session;
  std::size_t window;
  std::size_t shift;
  std::vector<std::int64_t> scores;  // the shape one window's scores must have
  std::string metadata_text;
};

SegmentationGraph::SegmentationGraph(std::unique_ptr<State> state) : state_(std::move(state)) {}
SegmentationGraph::~SegmentationGraph() = default;

std::expected<std::unique_ptr<SegmentationGraph>, std::string> SegmentationGraph::open(const fs::path& model) {
  auto info = onnx::read(model);
  if (!info) return std::unexpected(info.error());
  if (auto runtime = ensure_onnx_runtime_available(); !runtime) return std::unexpected(runtime.error());
  return run_guarded([&]() -> std::expected<std::unique_ptr<SegmentationGraph>, std::string> {
    const std::int64_t window = stated_integer(*info, "window_size"), field = stated_integer(*info, "receptive_field_size"),
                       shift = stated_integer(*info, "receptive_field_shift"), classes = stated_integer(*info, "num_classes");
    // The shift divides below and check_window() uses the first input and output, so these are
    // settled before the state is built.
    if (window < 1 || shift < 1 || info->inputs.empty() || info->outputs.empty()) {
      return std::unexpected(std::string("it is not laid out as a speaker segmentation model"));
    }
    // The library steps a tenth of a window (its default share, in single precision), at least
    // one sample and at most a window.
    const double step = static_cast<double>(0.1f) * static_cast<double>(window);
    // 0.1f lies slightly above 0.1, so a window of 160000 gives just over 16000 and the cast makes
    // it 16000. Keeping the step between 1 and the window also lets check_recording() move forward
    // without skipping samples.
    const auto window_shift = static_cast<std::size_t>(std::clamp(step, 1.0, static_cast<double>(window)));
    // The expected frame count is the number of receptive field positions that fit in the window.
    // A window of 160000 with a field of 991 shifted by 270 gives 159009 / 270 + 1 = 589 in whole
    // numbers.
    auto state = std::unique_ptr<State>(new State{*info, open_session(model), static_cast<std::size_t>(window), window_shift,
                                                  {1, (window - field) / shift + 1, classes},
                                                  "window " + std::to_string(window) + ", receptive field " + std::to_string(field) +
                                                      " shifted by " + std::to_string(shift) + ", " + std::to_string(classes) + " classes"});
    return std::unique_ptr<SegmentationGraph>(new SegmentationGraph(std::move(state)));
  });
}

std::size_t SegmentationGraph::window() const { return state_->window; }
std::size_t SegmentationGraph::window_shift() const { return state_->shift; }

std::expected<void, std::string> SegmentationGraph::check_window(std::span<const float> samples) {
  return run_guarded([&]() -> std::expected<void, std::string> {
    State& s = *state_;
    if (samples.size() != s.window) return std::unexpected(std::string("a window of another length was asked for"));
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<std::int64_t, 3> shape{1, 1, static_cast<std::int64_t>(s.window)};
    // The tensor borrows the caller's samples without a copy. CreateTensor wants a mutable
    // pointer, hence the cast, though the samples serve only as input.
    auto input = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(samples.data()), samples.size(), shape.data(), shape.size());
    const char* input_name = s.info.inputs[0].name.c_str();
    const char* output_name = s.info.outputs[0].name.c_str();
    auto outputs = s.session.Run(Ort::RunOptions{nullptr}, &input_name, &input, 1, &output_name, 1);
    auto got = float_shape(outputs.at(0), s.info.outputs[0].name);
    if (!got) return std::unexpected(got.error());
    if (*got != s.scores) {
      return std::unexpected("its scores for one window have the shape " + shape_text(*got) + ", where its metadata (" + s.metadata_text +
                             ") gives " + shape_text(s.scores));
    }
    // Reading floats is valid here because float_shape() has confirmed the element type. The count
    // comes from the tensor itself, and one infinite or NaN score fails the window.
    const float* scores = outputs.at(0).GetTensorData<float>();
    const std::size_t count = outputs.at(0).GetTensorTypeAndShapeInfo().GetElementCount();
    if (!std::all_of(scores, scores + count, [](float v) { return std::isfinite(v); })) {
      return std::unexpected(std::string("its scores for one window are not all numbers"));
    }
    return {};
  });
}

std::expected<void, std::string> SegmentationGraph::check_recording(std::span<const float> samples) {
  const std::size_t window = state_->window, shift = state_->shift;
  std::vector<float> padded(window, 0.0f);
  auto padded_from = [&](std::size_t at) {
    std::fill(padded.begin(), padded.end(), 0.0f);
    // Takes everything from `at` to the end, so callers must leave no more than one window there.
    // The fill before it clears what an earlier use left in the buffer.
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end(), padded.begin());
    return check_window(padded);
  };
  // An empty recording also comes here and is checked as one window of silence.
  if (samples.size() <= window) return padded_from(0);
  std::size_t at = 0;
  for (; at + window <= samples.size(); at += shift) {
    if (auto fits = check_window(samples.subspan(at, window)); !fits) return fits;
  }
  // A remainder means samples lie beyond the last full window. With a window of 160000, a shift of
  // 16000 and 200000 samples, full windows start at 0, 16000 and 32000; 40000 % 16000 leaves 8000,
  // so a padded window starts at 48000. With 192000 samples nothing is left over.
  if ((samples.size() - window) % shift > 0) return padded_from(at);
  return {};
}

}  // namespace brisel_core::engines::speaker_graphs
