/*
 * Transcribes audio with three ONNX graphs and a vocabulary read from one folder. new_with opens
 * the graphs, parses the vocabulary and prepares the zero decoder state. From then on
 * transcribe_samples wraps one recording as a batch of one, and recognize_batch runs the
 * preprocessor and the encoder once and the decoder-joint graph once per decoding step. The
 * arithmetic of each step comes from the decoding functions; runtime exceptions raised while
 * loading or running a graph are caught here and returned as ParakeetError. check_graphs stands
 * apart: it compares the files' declared inputs and outputs with what the code expects, without
 * building a model.
 */
#include "engines/parakeet/model.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "engines/onnx_model_info.h"
#include "engines/onnx_runtime.h"
#include "engines/parakeet/decoding.h"
#include "engines/parakeet/vocabulary.h"
#include "log/log.h"

namespace brisel_core::engines::parakeet::model {

namespace fs = std::filesystem;

namespace {

constexpr auto kTarget = "brisel_core::engines::parakeet::model";

// Serves both the log of graph inputs and the type mismatch message of read_output. Types not
// listed all read "other", so a mismatch involving one of them does not say which it was.
const char* element_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    default: return "other";
  }
}

// "Tensor { ty: float32, dimensions: [batch, 128, -1] }": symbolic names where the graph has them.
std::string describe(const Ort::TypeInfo& info) {
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) return "non-tensor value";
  const auto tensor = info.GetTensorTypeAndShapeInfo();
  const auto shape = tensor.GetShape();
  const auto symbols = tensor.GetSymbolicDimensions();
  std::string dims;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) dims += ", ";
    // A symbol is used only for a negative dimension, one the graph leaves open, and only when it
    // is present and not empty. A fixed dimension is printed as its number even if it also has a
    // symbol.
    dims += shape[i] < 0 && i < symbols.size() && symbols[i] && *symbols[i] ? std::string(symbols[i]) : std::to_string(shape[i]);
  }
  return fmt::format("Tensor {{ ty: {}, dimensions: [{}] }}", element_name(tensor.GetElementType()), dims);
}

// A session and the names of its outputs: every run asks for all of them, and outputs are then
// looked up by name, so a graph without one is told apart from a graph that fails.
struct Graph {
  Ort::Session session{nullptr};
  std::vector<std::string> output_names;
  std::vector<const char*> output_ptrs;

  // Must run once the session is set and before run, which asks for exactly these names. The
  // pointers lead into the strings of output_names, so that vector must not change afterwards
  // without rebuilding them. Moving a Graph is fine: the vector hands over its storage and the
  // strings stay where they are.
  void read_names() {
    output_names = session.GetOutputNames();
    output_ptrs.clear();
    for (const auto& n : output_names) output_ptrs.push_back(n.c_str());
  }

  // Names and values are paired by position and the count is taken from the values, so input_names
  // must hold at least as many entries as inputs. Results come back in the order of output_names,
  // which is what find relies on.
  std::vector<Ort::Value> run(std::span<const char* const> input_names, std::span<const Ort::Value> inputs) {
    return session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(), output_ptrs.data(), output_ptrs.size());
  }

  // Matches a name to a result by position, so `results` must come from this graph's own run. The
  // pointer leads into `results` and is good only while that vector lives unchanged.
  Ort::Value* find(std::vector<Ort::Value>& results, std::string_view name) {
    for (std::size_t i = 0; i < output_names.size() && i < results.size(); ++i) {
      if (output_names[i] == name) return &results[i];
    }
    return nullptr;
  }
};

// Maps the element types the graphs exchange. Reading or checking another type through read_output
// needs its own line here first.
template <typename T>
constexpr ONNXTensorElementDataType element_type_of() {
  if constexpr (std::is_same_v<T, float>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  if constexpr (std::is_same_v<T, std::int64_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  if constexpr (std::is_same_v<T, std::int32_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
}

// The output `name` copied out as T: missing is OutputNotFound, another element type is Ort.
template <typename T>
std::expected<Array<T>, ParakeetError> read_output(Graph& graph, std::vector<Ort::Value>& results, std::string_view name) {
  Ort::Value* value = graph.find(results, name);
  if (!value || !*value) return std::unexpected(ParakeetError::output_not_found(std::string(name)));
  if (!value->IsTensor()) return std::unexpected(ParakeetError::ort(std::string(name) + " is not a tensor"));
  const auto info = value->GetTensorTypeAndShapeInfo();
  // The type is compared before the data pointer is taken, because the elements are then read as T
  // with no conversion: a float16 output, for example, is refused rather than widened.
  if (info.GetElementType() != element_type_of<T>()) {
    return std::unexpected(ParakeetError::ort(fmt::format("{} holds {}, not {}", name, element_name(info.GetElementType()),
                                                          element_name(element_type_of<T>()))));
  }
  // The elements are copied because the runtime's buffer belongs to the result value, which goes
  // away with the caller's `results`. The Array can then be moved onward freely.
  Array<T> out;
  out.shape = info.GetShape();
  const T* data = value->GetTensorData<T>();
  out.data.assign(data, data + info.GetElementCount());
  return out;
}

// A tensor over the caller's buffer: the runtime reads inputs and never writes them.
template <typename T>
Ort::Value view(const Ort::MemoryInfo& memory, std::span<const T> data, std::span<const std::int64_t> shape) {
  // The tensor borrows the buffer instead of copying it, so whatever `data` points at must stay
  // alive and in place until the run that uses the tensor has returned. The cast is there because
  // the call accepts only a mutable pointer.
  return Ort::Value::CreateTensor<T>(memory, const_cast<T*>(data.data()), data.size(), shape.data(), shape.size());
}

// An empty file is not an error here: inserting nothing marks `content` as failed, not `in`, and
// an empty string goes on to the vocabulary parser.
std::expected<std::string, ParakeetError> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(ParakeetError::io("cannot open " + file.string()));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::unexpected(ParakeetError::io("cannot read " + file.string()));
  return std::move(content).str();
}

}  // namespace

// Everything one loaded model owns. new_with fills it step by step and hands it over only after
// all three graphs and the vocabulary have loaded, so the methods that run graphs do not check for
// an empty session. `memory` describes the plain CPU memory in which the input views lie.
struct ParakeetModel::Impl {
  Graph encoder;
  Graph decoder_joint;
  Graph preprocessor;
  Vocabulary vocab;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  // The zero state, or why the graph cannot be given one; the same for every utterance.
  std::expected<DecoderState, ParakeetError> zero_state{std::unexpected(ParakeetError::shape("no state"))};
};

namespace {

// The file a graph is opened from: the int8 one when asked for and present, else the plain one.
std::string graph_file(const fs::path& folder, const std::string& base, bool quantized) {
  if (quantized) {
    const std::string int8 = base + ".int8.onnx";
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling int8 link counts as present and
    // the session then fails to open instead of quietly using the plain file. A look-up that ends
    // in an error counts as absent.
    if (fs::symlink_status(folder / int8, ec).type() != fs::file_type::not_found && !ec) return int8;
  }
  return base + ".onnx";
}

// Opens one graph, with "encoder-model" and quantized set giving "encoder-model.int8.onnx" or,
// without that file, "encoder-model.onnx". The fallback is not an error; only the log line tells
// it from a quantized load, judged by the ending of the chosen name.
std::expected<Graph, ParakeetError> init_session(const fs::path& folder, const std::string& base, bool quantized, bool low_memory) {
  if (auto runtime = ensure_onnx_runtime_available(); !runtime) return std::unexpected(ParakeetError::runtime_unavailable(runtime.error()));
  const std::string file = graph_file(folder, base, quantized);
  if (!quantized) {
    brisel_core::log::info(kTarget, "Loading Parakeet model from {}...", file);
  } else if (file.ends_with(".int8.onnx")) {
    brisel_core::log::info(kTarget, "Loading quantized Parakeet model from {}...", file);
  } else {
    brisel_core::log::info(kTarget, "Quantized model not found, loading regular Parakeet model from {}...", file);
  }
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    try {
      // The argument says whether the provider uses its memory arena. Low memory turns it off, so
      // freed blocks are not held back for later runs, at the cost of more allocation work.
      options.AppendExecutionProvider_CPU(low_memory ? 0 : 1);
    } catch (const Ort::Exception& e) {
      // The session runs on the runtime's default CPU provider instead.
      brisel_core::log::debug(kTarget, "CPU execution provider not registered: {}", e.what());
    }
    // Lets the runtime execute independent branches of a graph at the same time.
    options.SetExecutionMode(ExecutionMode::ORT_PARALLEL);
    // Memory patterns plan one large block ahead from the sizes of earlier runs; low memory gives
    // this up together with the arena.
    if (low_memory) options.DisableMemPattern();
    Graph graph;
    graph.session = Ort::Session(onnx_environment(), (folder / file).c_str(), options);
    // Has to happen before the graph is returned, since without the names a run would ask for no
    // outputs and every look-up would miss.
    graph.read_names();
    const auto inputs = graph.session.GetInputNames();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      brisel_core::log::info(kTarget, "Parakeet Model '{}' input: name={}, type={}", file, inputs[i], describe(graph.session.GetInputTypeInfo(i)));
    }
    return graph;
  } catch (const Ort::Exception& e) {
    return std::unexpected(ParakeetError::ort(e.what()));
  }
}

// A joint output declared with a fixed first axis other than one can never give one step's
// logits; a dynamic axis is checked at every step instead.
std::expected<void, ParakeetError> check_joint_batch(Graph& joint) {
  try {
    for (std::size_t i = 0; i < joint.output_names.size(); ++i) {
      if (joint.output_names[i] != "outputs") continue;
      const auto info = joint.session.GetOutputTypeInfo(i);
      // A graph whose "outputs" is not a tensor passes here, as does one with no such output at
      // all. Both are reported by read_output at the first decoding step, under their own kinds of
      // error.
      if (info.GetONNXType() != ONNX_TYPE_TENSOR) return {};
      const auto shape = info.GetTensorTypeAndShapeInfo().GetShape();
      // With a first axis of -1 or 1 the graph is accepted; with 4 it is refused while loading,
      // before any audio is decoded.
      if (!shape.empty() && shape[0] >= 0 && shape[0] != 1) {
        return std::unexpected(ParakeetError::shape(fmt::format("joint output has a batch of {}, not 1", shape[0])));
      }
    }
    return {};
  } catch (const Ort::Exception& e) {
    return std::unexpected(ParakeetError::ort(e.what()));
  }
}

// The zero state of the decoder-joint graph's two state inputs.
std::expected<DecoderState, ParakeetError> zero_state_of(Graph& joint) {
  try {
    const auto names = joint.session.GetInputNames();
    auto state_for = [&](const char* name) -> std::expected<FloatArray, ParakeetError> {
      auto found = std::find(names.begin(), names.end(), name);
      if (found == names.end()) return std::unexpected(ParakeetError::input_not_found(name));
      const auto info = joint.session.GetInputTypeInfo(static_cast<std::size_t>(found - names.begin()));
      if (info.GetONNXType() != ONNX_TYPE_TENSOR) return std::unexpected(ParakeetError::tensor_shape(name));
      const auto dims = info.GetTensorTypeAndShapeInfo().GetShape();
      // The middle dimension is the batch and may be open, because it is replaced by 1 below. The
      // outer two must be fixed, since they alone decide how many zeros to make.
      if (dims.size() != 3 || dims[0] <= 0 || dims[2] <= 0) {
        return std::unexpected(ParakeetError::shape(fmt::format("{} needs three dimensions with fixed first and third", name)));
      }
      FloatArray zeros;
      // A declared shape of [2, -1, 640] becomes [2, 1, 640] with 2 * 640 = 1280 zeros.
      zeros.shape = {dims[0], 1, dims[2]};
      zeros.data.assign(static_cast<std::size_t>(dims[0] * dims[2]), 0.0f);
      return zeros;
    };
    auto first = state_for("input_states_1");
    if (!first) return std::unexpected(first.error());
    auto second = state_for("input_states_2");
    if (!second) return std::unexpected(second.error());
    return DecoderState{std::move(*first), std::move(*second)};
  } catch (const Ort::Exception& e) {
    return std::unexpected(ParakeetError::ort(e.what()));
  }
}

}  // namespace

ParakeetModel::ParakeetModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ParakeetModel::~ParakeetModel() {
  if (impl_) brisel_core::log::debug(kTarget, "Dropping ParakeetModel with {} vocab tokens", impl_->vocab.size());
}

std::size_t ParakeetModel::vocab_size() const { return impl_->vocab.size(); }
std::int32_t ParakeetModel::blank_idx() const { return impl_->vocab.blank_idx(); }

// Loads in a fixed order and stops at the first failure; what was already opened is released with
// `impl`. The joint graph's batch is checked before the preprocessor is opened, so an unusable
// model is refused without loading the rest.
std::expected<std::unique_ptr<ParakeetModel>, ParakeetError> ParakeetModel::new_with(const fs::path& folder, bool quantized,
                                                                                      bool low_memory) {
  // The model's own runtime objects (its memory description) are made with it: without a runtime
  // they cannot be, so it is looked for first.
  if (auto runtime = ensure_onnx_runtime_available(); !runtime) return std::unexpected(ParakeetError::runtime_unavailable(runtime.error()));
  auto impl = std::make_unique<Impl>();
  auto encoder = init_session(folder, "encoder-model", quantized, low_memory);
  if (!encoder) return std::unexpected(encoder.error());
  impl->encoder = std::move(*encoder);
  auto joint = init_session(folder, "decoder_joint-model", quantized, low_memory);
  if (!joint) return std::unexpected(joint.error());
  impl->decoder_joint = std::move(*joint);
  if (auto batch = check_joint_batch(impl->decoder_joint); !batch) return std::unexpected(batch.error());
  // Always asks for the plain file, whatever `quantized` says; check_graphs treats "nemo128" the
  // same way, and the two have to agree.
  auto preprocessor = init_session(folder, "nemo128", false, low_memory);
  if (!preprocessor) return std::unexpected(preprocessor.error());
  impl->preprocessor = std::move(*preprocessor);

  auto content = read_file(folder / "vocab.txt");
  if (!content) return std::unexpected(content.error());
  auto vocab = Vocabulary::parse(*content);
  if (!vocab) return std::unexpected(vocab.error());
  impl->vocab = std::move(*vocab);
  // A failure here does not fail the load. It is stored and comes back from create_decoder_state
  // when the first utterance is decoded.
  impl->zero_state = zero_state_of(impl->decoder_joint);
  brisel_core::log::info(kTarget, "Loaded Parakeet vocabulary with {} tokens, blank_idx={}", impl->vocab.size(), impl->vocab.blank_idx());
  return std::unique_ptr<ParakeetModel>(new ParakeetModel(std::move(impl)));
}

// Turns samples into features. Both arrays are borrowed by the input tensors for the length of the
// run, and the two outputs are copied before the results are dropped.
std::expected<std::pair<FloatArray, Int64Array>, ParakeetError> ParakeetModel::preprocess(const FloatArray& waveforms,
                                                                                          const Int64Array& lengths) {
  brisel_core::log::emit(brisel_core::log::Level::Trace, kTarget, "Running Parakeet preprocessor inference...");
  try {
    static constexpr const char* names[] = {"waveforms", "waveforms_lens"};
    // The order of the values must follow `names` entry by entry; the runtime is told nothing else
    // about which tensor is which.
    const Ort::Value inputs[] = {view<float>(impl_->memory, waveforms.data, waveforms.shape),
                                 view<std::int64_t>(impl_->memory, lengths.data, lengths.shape)};
    auto results = impl_->preprocessor.run(names, inputs);
    auto features = read_output<float>(impl_->preprocessor, results, "features");
    if (!features) return std::unexpected(features.error());
    auto features_lens = read_output<std::int64_t>(impl_->preprocessor, results, "features_lens");
    if (!features_lens) return std::unexpected(features_lens.error());
    return std::pair{std::move(*features), std::move(*features_lens)};
  } catch (const Ort::Exception& e) {
    return std::unexpected(ParakeetError::ort(e.what()));
  }
}

// Runs the encoder and reorders its output so that one frame lies in one piece. recognize_batch
// can then pass decode_step a span straight into this array instead of gathering a frame's values
// on every step.
std::expected<std::pair<FloatArray, Int64Array>, ParakeetError> ParakeetModel::encode(const FloatArray& features, const Int64Array& lengths) {
  brisel_core::log::emit(brisel_core::log::Level::Trace, kTarget, "Running Parakeet encoder inference...");
  try {
    static constexpr const char* names[] = {"audio_signal", "length"};
    const Ort::Value inputs[] = {view<float>(impl_->memory, features.data, features.shape),
                                 view<std::int64_t>(impl_->memory, lengths.data, lengths.shape)};
    auto results = impl_->encoder.run(names, inputs);
    auto outputs = read_output<float>(impl_->encoder, results, "outputs");
    if (!outputs) return std::unexpected(outputs.error());
    auto encoded_lengths = read_output<std::int64_t>(impl_->encoder, results, "encoded_lengths");
    if (!encoded_lengths) return std::unexpected(encoded_lengths.error());
    // Must come before the three axes are read by index below.
    if (outputs->shape.size() != 3) return std::unexpected(ParakeetError::shape("encoder output is not [B, D, T]"));

    // [B, D, T] -> [B, T, D]: frame t of item b becomes one contiguous row.
    const auto b_count = static_cast<std::size_t>(outputs->shape[0]);
    const auto d_count = static_cast<std::size_t>(outputs->shape[1]);
    const auto t_count = static_cast<std::size_t>(outputs->shape[2]);
    FloatArray reordered;
    reordered.shape = {outputs->shape[0], outputs->shape[2], outputs->shape[1]};
    reordered.data.resize(outputs->data.size());
    for (std::size_t b = 0; b < b_count; ++b) {
      const float* in = outputs->data.data() + b * d_count * t_count;
      float* out = reordered.data.data() + b * d_count * t_count;
      for (std::size_t d = 0; d < d_count; ++d) {
        // With two features and three frames, feature 1 of frame 0 sits at in[1 * 3 + 0] = in[3]
        // and goes to out[0 * 2 + 1] = out[1], right after feature 0 of the same frame.
        for (std::size_t t = 0; t < t_count; ++t) out[t * d_count + d] = in[d * t_count + t];
      }
    }
    return std::pair{std::move(reordered), std::move(*encoded_lengths)};
  } catch (const Ort::Exception& e) {
    return std::unexpected(ParakeetError::ort(e.what()));
  }
}

// Hands out a copy, so an utterance can overwrite its state while the stored zeros stay as they
// are for the next one. If no zero state could be made, the stored error is returned on every
// call.
std::expected<DecoderState, ParakeetError> ParakeetModel::create_decoder_state() { return impl_->zero_state; }

// Runs the joint graph for one frame. It changes neither `state` nor `emitted`: the new state is
// only returned, and the caller decides whether to keep it.
std::expected<StepOutput, ParakeetError> ParakeetModel::decode_step(std::span<const std::int32_t> emitted, const DecoderState& state,
                                                                    std::span<const float> frame) {
  brisel_core::log::emit(brisel_core::log::Level::Trace, kTarget, "Running Parakeet decoder inference...");
  // Only the last emitted id goes in, since what came before is carried by the state. Before the
  // first token the blank id takes its place.
  const std::int32_t previous = emitted.empty() ? impl_->vocab.blank_idx() : emitted.back();
  // `previous` and `one` are named locals because the tensors below point at them; they have to
  // outlive the run.
  const std::int32_t one = 1;
  // The graph takes the features before the time axis, as the encoder gave them. With a single
  // frame the two layouts hold the same sequence of values, so the row is passed as it is.
  const std::int64_t frame_shape[] = {1, static_cast<std::int64_t>(frame.size()), 1};
  const std::int64_t target_shape[] = {1, 1};
  const std::int64_t length_shape[] = {1};
  try {
    static constexpr const char* names[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
    const Ort::Value inputs[] = {view<float>(impl_->memory, frame, frame_shape),
                                 view<std::int32_t>(impl_->memory, std::span(&previous, 1), target_shape),
                                 view<std::int32_t>(impl_->memory, std::span(&one, 1), length_shape),
                                 view<float>(impl_->memory, state.state_1.data, state.state_1.shape),
                                 view<float>(impl_->memory, state.state_2.data, state.state_2.shape)};
    Graph& joint = impl_->decoder_joint;
    auto results = joint.run(names, inputs);
    auto outputs = read_output<float>(joint, results, "outputs");
    if (!outputs) return std::unexpected(outputs.error());
    brisel_core::log::emit(brisel_core::log::Level::Trace, kTarget, "Parakeet Logits shape: {}, vocab_size: {}", fmt::join(outputs->shape, ", "), impl_->vocab.size());
    auto next_1 = read_output<float>(joint, results, "output_states_1");
    if (!next_1) return std::unexpected(next_1.error());
    auto next_2 = read_output<float>(joint, results, "output_states_2");
    if (!next_2) return std::unexpected(next_2.error());

    // Catches what check_joint_batch had to let through, an open first axis that turns out not to
    // be 1, and makes the removal of that axis below valid.
    if (outputs->shape.empty() || outputs->shape[0] != 1) {
      return std::unexpected(ParakeetError::shape("joint output is not a batch of one"));
    }
    if (next_1->shape.size() != 3 || next_2->shape.size() != 3) return std::unexpected(ParakeetError::shape("a next state is not 3-D"));
    StepOutput step;
    // Dropping a batch axis of one leaves the values in place, so [1, 1, 1, 50] becomes [1, 1, 50]
    // and the 50 numbers are moved without rearranging.
    step.logits.shape.assign(outputs->shape.begin() + 1, outputs->shape.end());
    step.logits.data = std::move(outputs->data);
    step.next_state = DecoderState{std::move(*next_1), std::move(*next_2)};
    return step;
  } catch (const Ort::Exception& e) {
    return std::unexpected(ParakeetError::ort(e.what()));
  }
}

namespace {

// The texts and probabilities of the emitted ids that lie inside the vocabulary.
std::pair<std::vector<std::string>, std::vector<float>> decode_tokens(const Vocabulary& vocab, std::span<const std::int32_t> ids,
                                                                      std::span<const float> probabilities) {
  std::pair<std::vector<std::string>, std::vector<float>> out;
  for (std::size_t i = 0; i < ids.size() && i < probabilities.size(); ++i) {
    // A skipped id drops its probability too, so the two lists stay in step. Ids from
    // recognize_batch never fall outside, because they are indexes into at most vocab.size()
    // logits.
    if (ids[i] < 0 || static_cast<std::size_t>(ids[i]) >= vocab.size()) continue;
    out.first.emplace_back(vocab.text(ids[i]));
    out.second.push_back(probabilities[i]);
  }
  return out;
}

void log_zero_tokens(std::size_t encoded_length) {
  brisel_core::log::debug(kTarget, "Parakeet decoded zero tokens (all blank) for audio with {} encoding timesteps - audio may be too short or low energy",
                          encoded_length);
}

}  // namespace

// Decodes each recording of the batch on its own after one shared pass through preprocessor and
// encoder. Any failing step ends the whole call with its error, and results of earlier rows are
// discarded.
std::expected<std::vector<TimestampedResult>, ParakeetError> ParakeetModel::recognize_batch(const FloatArray& waveforms,
                                                                                          const Int64Array& lengths) {
  auto features = preprocess(waveforms, lengths);
  if (!features) return std::unexpected(features.error());
  auto encoded = encode(features->first, features->second);
  if (!encoded) return std::unexpected(encoded.error());
  const FloatArray& frames = encoded->first;
  const Int64Array& encoded_lengths = encoded->second;
  const auto t_count = static_cast<std::size_t>(frames.shape[1]);
  const auto d_count = static_cast<std::size_t>(frames.shape[2]);
  // The smaller of the two counts, so neither the frames nor the lengths are read past their end
  // if the encoder disagrees with itself.
  const std::size_t rows = std::min(static_cast<std::size_t>(frames.shape[0]), encoded_lengths.data.size());
  const std::size_t vocab_size = impl_->vocab.size();
  const std::int32_t blank = impl_->vocab.blank_idx();

  std::vector<TimestampedResult> results;
  for (std::size_t b = 0; b < rows; ++b) {
    // A length past the encoder's time axis is cut to it: there are no frames beyond.
    const auto length = static_cast<std::size_t>(std::clamp<std::int64_t>(encoded_lengths.data[b], 0, static_cast<std::int64_t>(t_count)));
    auto state = create_decoder_state();
    if (!state) return std::unexpected(state.error());
    std::vector<std::int32_t> ids;
    std::vector<std::size_t> frame_of;
    std::vector<float> probabilities;
    std::size_t t = 0;
    std::size_t emitted_here = 0;
    // The loop ends because `t` stands still only after a non-blank token with fewer than three
    // emitted at the frame. Three tokens of duration 0 at frame 7 bring the count to 1, 2 and 3,
    // and the third moves on to frame 8. A longer jump may pass `length`, which simply ends the
    // loop.
    while (t < length) {
      const std::span<const float> frame(frames.data.data() + (b * t_count + t) * d_count, d_count);
      auto step = decode_step(ids, *state, frame);
      if (!step) return std::unexpected(step.error());
      const std::span<const float> all(step->logits.data);
      // One flat list holds both kinds of logits, tokens first. A vocabulary of 1000 and 1005
      // logits give 1000 token logits and 5 duration logits; with 1000 logits or fewer no
      // durations remain and advance_after works without a prediction.
      const std::span<const float> token_logits = all.first(std::min(all.size(), vocab_size));
      const std::span<const float> duration_logits = all.subspan(token_logits.size());
      // argmax answers 0 for an empty list, which would pass for a token, so a step without token
      // logits is taken as blank.
      const std::int32_t token = token_logits.empty() ? blank : static_cast<std::int32_t>(argmax(token_logits));
      const bool is_blank = token == blank;
      // The state moves on only with an emitted token. After a blank the next step sees the same
      // previous token and the same state with a later frame; keeping the new state there would
      // feed the last token in twice.
      if (!is_blank) {
        *state = std::move(step->next_state);
        ids.push_back(token);
        frame_of.push_back(t);
        probabilities.push_back(token_probability(token_logits, static_cast<std::size_t>(token)));
        // Counted before advance_after is asked, because its limit includes the token of this
        // step.
        ++emitted_here;
      }
      const Advance advance = advance_after(duration_logits, is_blank, emitted_here);
      t += advance.frames;
      if (advance.reset_emitted) emitted_here = 0;
    }
    if (ids.empty()) log_zero_tokens(length);
    TimestampedResult result;
    std::tie(result.tokens, result.probabilities) = decode_tokens(impl_->vocab, ids, probabilities);
    std::string joined;
    for (const auto& token : result.tokens) joined += token;
    // Cleaned only after joining, since whether a space stays depends on the character after it,
    // which may belong to the next token. result.tokens keeps the texts as the vocabulary gives
    // them.
    result.text = clean_decoded_spaces(joined);
    // The time is that of the frame at which the token was emitted: frame 25 gives 25 * 0.08 = 2
    // seconds. One entry per emitted id matches result.tokens, because no id is skipped in
    // decode_tokens.
    for (std::size_t f : frame_of) result.timestamps.push_back(static_cast<float>(f) * kFrameSeconds);
    results.push_back(std::move(result));
  }
  return results;
}

std::expected<TimestampedResult, ParakeetError> ParakeetModel::transcribe_samples(std::vector<float> samples) {
  // Audio this short never reaches the graphs. It counts as success with an empty result, the same
  // outcome for the caller as speechless audio.
  if (samples.size() < kMinSamples) {
    log_zero_tokens(0);
    return TimestampedResult{};
  }
  // Read before the samples are moved into the array, after which their size would be lost.
  const auto n = static_cast<std::int64_t>(samples.size());
  FloatArray waveforms{{1, n}, std::move(samples)};
  Int64Array lengths{{1}, {n}};
  auto results = recognize_batch(waveforms, lengths);
  if (!results) return std::unexpected(results.error());
  // Happens when the encoder returns no rows or no lengths, so that recognize_batch has nothing to
  // go through.
  if (results->empty()) return std::unexpected(ParakeetError::io("No transcription result returned"));
  return std::move(results->front());
}

// Reads each graph's description and compares names, element types and ranks, stopping at the
// first that does not fit and putting the file name before the message. No session is opened, and
// unlike new_with it does not ask for the runtime first.
std::expected<void, std::string> check_graphs(const fs::path& folder, bool quantized) {
  namespace onnx = onnx_model_info;
  struct Want {
    const char* name;
    int element_type;
    std::size_t rank;
  };
  struct GraphWants {
    const char* base;
    bool may_be_quantized;
    std::vector<Want> inputs, outputs;
  };
  // These names and types repeat what preprocess, encode and decode_step pass and read, so a
  // change there has to be made here as well. Extra inputs or outputs of a graph are not looked
  // at.
  const GraphWants graphs[] = {
      {"nemo128", false, {{"waveforms", onnx::kFloat, 2}, {"waveforms_lens", onnx::kInt64, 1}},
       {{"features", onnx::kFloat, 3}, {"features_lens", onnx::kInt64, 1}}},
      {"encoder-model", true, {{"audio_signal", onnx::kFloat, 3}, {"length", onnx::kInt64, 1}},
       {{"outputs", onnx::kFloat, 3}, {"encoded_lengths", onnx::kInt64, 1}}},
      {"decoder_joint-model", true,
       {{"encoder_outputs", onnx::kFloat, 3}, {"targets", onnx::kInt32, 2}, {"target_length", onnx::kInt32, 1},
        {"input_states_1", onnx::kFloat, 3}, {"input_states_2", onnx::kFloat, 3}},
       {{"outputs", onnx::kFloat, 4}, {"output_states_1", onnx::kFloat, 3}, {"output_states_2", onnx::kFloat, 3}}},
  };
  for (const auto& graph : graphs) {
    // Uses the same choice of file as init_session, including the fallback to the plain one, so
    // that the file examined is the one a load with the same arguments would open.
    const std::string file = graph_file(folder, graph.base, quantized && graph.may_be_quantized);
    auto info = onnx::read(folder / file);
    if (!info) return std::unexpected(info.error());
    for (const auto& want : graph.inputs) {
      if (auto fits = onnx::expect_tensor(info->input(want.name), "input", want.name, want.element_type, want.rank); !fits) {
        return std::unexpected(file + ": " + fits.error());
      }
    }
    for (const auto& want : graph.outputs) {
      if (auto fits = onnx::expect_tensor(info->output(want.name), "output", want.name, want.element_type, want.rank); !fits) {
        return std::unexpected(file + ": " + fits.error());
      }
    }
  }
  return {};
}

}  // namespace brisel_core::engines::parakeet::model
