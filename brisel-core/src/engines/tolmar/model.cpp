/*
 * Turns audio samples into text with two ONNX graphs, an encoder run once per window and a decoder
 * run once per token. Loading looks for the files and the runtime, opens both sessions, then reads
 * the filter bank, configurations and vocabulary into one Impl, which becomes a model only when
 * every step succeeded. Transcribing cuts the audio into windows, computes features, copies the
 * encoder's cross tensors out and loops the decoder, moving its self-attention outputs back in as
 * inputs. ONNX Runtime exceptions raised while opening a graph or running a window are caught
 * there and returned as Error values.
 */
#include "engines/tolmar/model.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "engines/onnx_runtime.h"
#include "engines/tolmar.h"
#include "engines/tolmar/file_read.h"
#include "log/log.h"
#include "text/json_read.h"

namespace brisel_core::engines::tolmar::model {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr auto kTarget = "brisel_core::engines::tolmar::model";

// A session and its declared output names: every run asks for all of them, and outputs are then
// looked up by name, so a graph without one is told apart from a graph that fails.
struct Graph {
  Ort::Session session{nullptr};
  std::vector<std::string> output_names;
  // These point into the strings of output_names, which must not change once they are taken.
  // Moving a Graph keeps them valid, because a moved vector hands over its buffer and the strings
  // stay where they are.
  std::vector<const char*> output_ptrs;

  // Outputs are requested in declared order, so results[i] belongs to output_names[i], which find
  // relies on. Only the number of inputs is passed on, so input_names must hold as many entries.
  std::vector<Ort::Value> run(std::span<const char* const> input_names, std::span<const Ort::Value> inputs) {
    return session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(), output_ptrs.data(), output_ptrs.size());
  }

  // The returned pointer refers into results and lives no longer than that vector's elements. A
  // value already moved out is null and counts as absent.
  Ort::Value* find(std::vector<Ort::Value>& results, std::string_view name) {
    for (std::size_t i = 0; i < output_names.size() && i < results.size(); ++i) {
      if (output_names[i] == name && results[i]) return &results[i];
    }
    return nullptr;
  }
};

// Why no session can be made: the runtime could not start.
std::optional<Error> runtime_missing(const char* what) {
  if (auto runtime = ensure_onnx_runtime_available(); !runtime) return Error(what, "ONNX Runtime unavailable: " + runtime.error());
  return std::nullopt;
}

// `what` goes into each Error made here, so a message tells which graph was being loaded.
std::expected<Graph, Error> open_graph(const fs::path& file, bool low_memory, const char* what) {
  if (auto missing = runtime_missing(what)) return std::unexpected(std::move(*missing));
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(2);
    if (low_memory) {
      // The arena and the memory patterns hold on to memory for reuse between runs; without them
      // each run allocates afresh, slower but with a smaller footprint.
      options.DisableCpuMemArena();
      options.DisableMemPattern();
    }
    try {
      // The argument is the provider's own arena flag, kept in step with the session option above.
      options.AppendExecutionProvider_CPU(low_memory ? 0 : 1);
    } catch (const Ort::Exception& e) {
      // The session runs on the runtime's default CPU provider instead.
      brisel_core::log::debug(kTarget, "CPU execution provider not registered: {}", e.what());
    }
    Graph graph;
    // From the path, so the runtime finds an external-data file beside the graph.
    graph.session = Ort::Session(onnx_environment(), file.c_str(), options);
    graph.output_names = graph.session.GetOutputNames();
    // Taken only once output_names is complete, since growing that vector could move its strings.
    for (const auto& n : graph.output_names) graph.output_ptrs.push_back(n.c_str());
    return graph;
  } catch (const Ort::Exception& e) {
    return std::unexpected(Error(what, e.what()));
  }
}

std::expected<json, Error> read_json(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return std::unexpected(text.error());
  auto doc = brisel_core::text::json_read::parse(*text);
  if (!doc) return std::unexpected(Error(doc.error()));
  return std::move(*doc);
}

// The integer at `path`, when every step exists and the value is a JSON integer within int64.
std::optional<std::int64_t> integer_at(const json& doc, std::initializer_list<const char*> path) {
  // Walks by pointer and copies nothing. For a path of three keys it descends through two nested
  // objects and tests the value under the third.
  const json* at = &doc;
  for (const char* key : path) {
    if (!at->is_object()) return std::nullopt;
    const auto found = at->find(key);
    if (found == at->end()) return std::nullopt;
    at = &*found;
  }
  // A number written as 12.0 is a float to the parser and is refused.
  if (!at->is_number_integer()) return std::nullopt;
  // The parser keeps non-negative integers as unsigned 64-bit, so 9223372036854775808 would turn
  // negative in the conversion below.
  if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return at->get<std::int64_t>();
}

// T picks how the tensor is handed over. Ort::Value moves it out of results, so it outlives them;
// Ort::Value* only points at it, for data read before results goes away.
template <typename T>
std::expected<T, Error> float_output(Graph& graph, std::vector<Ort::Value>& results, std::string_view name, const char* missing) {
  Ort::Value* value = graph.find(results, name);
  if (!value) return std::unexpected(Error(missing));
  // GetTensorData does not compare the element type with the one asked for, so this test is what
  // makes later float reads valid. IsTensor comes first because a sequence or map has no tensor
  // shape information.
  if (!value->IsTensor() || value->GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return std::unexpected(Error(fmt::format("{} is not a 32-bit float tensor", name)));
  }
  if constexpr (std::is_same_v<T, Ort::Value>) {
    return std::move(*value);
  } else {
    return value;
  }
}

// A float tensor copied out of a run, to feed later runs.
struct HeldTensor {
  // Both fields come from the same tensor, so the product of shape equals data.size(): {2, 1, 3}
  // goes with 6 floats.
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

// The value must already be known to be a float tensor, as float_output establishes.
HeldTensor copy_out(Ort::Value& value) {
  const auto info = value.GetTensorTypeAndShapeInfo();
  const float* data = value.GetTensorData<float>();
  return {info.GetShape(), std::vector<float>(data, data + info.GetElementCount())};
}

// A tensor over the caller's buffer: the runtime reads inputs and never writes them.
template <typename T>
Ort::Value view(const Ort::MemoryInfo& memory, const T* data, std::size_t count, std::span<const std::int64_t> shape) {
  // The data of an empty vector may be null, so a tensor without elements gets the address of this
  // static instead; with count 0 it is not read. The tensor borrows the buffer, which has to stay
  // alive and in place until the run is over.
  static T none{};
  return Ort::Value::CreateTensor<T>(memory, const_cast<T*>(count ? data : &none), count, shape.data(), shape.size());
}

}  // namespace

// Defined here so that the header needs no ONNX Runtime types. load_with fills it once and
// transcription only reads the settings.
struct TolmarModel::Impl {
  Graph encoder;
  Graph decoder;
  Frontend frontend;
  Tokenizer tokenizer;
  std::int64_t start_id = 0;
  // Stops decoding when the decoder picks it, and does not enter the text.
  std::int64_t end_id = 0;
  std::size_t layers = 0;
  std::size_t heads = 0;
  // Hidden size divided by heads, the last dimension of the empty self-attention cache.
  std::size_t head_width = 0;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
};

TolmarModel::TolmarModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Impl to delete it.
TolmarModel::~TolmarModel() = default;

std::expected<std::unique_ptr<TolmarModel>, Error> TolmarModel::load(const fs::path& folder) { return load_with(folder, false); }

// Fills a local Impl and wraps it in a model at the very end, so an early return releases whatever
// was opened and no half-loaded model gets out.
std::expected<std::unique_ptr<TolmarModel>, Error> TolmarModel::load_with(const fs::path& folder, bool low_memory) {
  if (const auto missing = missing_files(folder); !missing.empty()) {
    return std::unexpected(Error(fmt::format("tolmar model files missing in {}: {}", folder.string(), fmt::join(missing, ", "))));
  }
  // The model's own runtime objects (its memory description) are made with it: without a runtime
  // they cannot be, so it is looked for first.
  if (auto missing = runtime_missing("load tolmar encoder")) return std::unexpected(std::move(*missing));
  auto impl = std::make_unique<Impl>();
  auto encoder = open_graph(folder / "encoder.onnx", low_memory, "load tolmar encoder");
  if (!encoder) return std::unexpected(encoder.error());
  impl->encoder = std::move(*encoder);
  auto decoder = open_graph(folder / "decoder.int8.onnx", low_memory, "load tolmar decoder");
  if (!decoder) return std::unexpected(decoder.error());
  impl->decoder = std::move(*decoder);

  auto filters = read_npy_f32_2d(folder / "mel_filters.npy");
  if (!filters) return std::unexpected(filters.error());
  // Each row is a mel band and each column a frequency bin. The column count has to match kBins,
  // whereas the band count is taken from the file and later sets the second dimension of the
  // encoder's features.
  if (filters->columns != kBins) {
    return std::unexpected(Error(fmt::format("mel filters have {} bins, expected {}", filters->columns, kBins)));
  }
  impl->frontend.n_mels = filters->rows;
  impl->frontend.mel_filters = std::move(filters->values);

  auto generation = read_json(folder / "generation_config.json");
  if (!generation) return std::unexpected(generation.error());
  auto config = read_json(folder / "config.json");
  if (!config) return std::unexpected(config.error());
  const auto layers = integer_at(*config, {"transf_decoder", "config_dict", "num_layers"});
  // Zero layers are accepted; a negative count is refused because the cast to size_t below would
  // make it huge.
  if (!layers || *layers < 0) return std::unexpected(Error("decoder num_layers"));
  // Zero heads would leave the head width undefined.
  const auto heads = integer_at(*config, {"transf_decoder", "config_dict", "num_attention_heads"});
  if (!heads || *heads <= 0) return std::unexpected(Error("decoder heads"));
  const auto hidden = integer_at(*config, {"transf_decoder", "config_dict", "hidden_size"});
  if (!hidden || *hidden < 0) return std::unexpected(Error("decoder hidden_size"));

  impl->frontend.window = padded_window();
  auto tokenizer = Tokenizer::load(folder / "tokenizer.json");
  if (!tokenizer) return std::unexpected(tokenizer.error());
  impl->tokenizer = std::move(*tokenizer);

  const auto start = integer_at(*generation, {"decoder_start_token_id"});
  if (!start) return std::unexpected(Error("decoder_start_token_id"));
  const auto end = integer_at(*generation, {"eos_token_id"});
  if (!end) return std::unexpected(Error("eos_token_id"));
  impl->start_id = *start;
  impl->end_id = *end;
  impl->layers = static_cast<std::size_t>(*layers);
  impl->heads = static_cast<std::size_t>(*heads);
  // Integer division, with heads already known to be above zero: a hidden size of 1024 and 8 heads
  // give 128.
  impl->head_width = static_cast<std::size_t>(*hidden / *heads);
  brisel_core::log::info(kTarget, "Loaded tolmar model from {}: {} mel bands, {} pieces", folder.string(), impl->frontend.n_mels,
                         impl->tokenizer.table_length());
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<TolmarModel>(new TolmarModel(std::move(impl)));
}

// The references returned by these accessors point into impl_ and are valid as long as the model
// is.
const Frontend& TolmarModel::frontend() const { return impl_->frontend; }
const Tokenizer& TolmarModel::tokenizer() const { return impl_->tokenizer; }
std::int64_t TolmarModel::decoder_start_token_id() const { return impl_->start_id; }
std::int64_t TolmarModel::end_token_id() const { return impl_->end_id; }
std::size_t TolmarModel::layers() const { return impl_->layers; }
std::size_t TolmarModel::heads() const { return impl_->heads; }
std::size_t TolmarModel::head_width() const { return impl_->head_width; }

// Begins with the configured start id and appends the nine pieces in their fixed order. The
// language "da" becomes the piece <|da|>, entered twice in a row.
std::expected<std::vector<std::int64_t>, Error> TolmarModel::prompt_ids(std::string_view language) const {
  const std::string lang = fmt::format("<|{}|>", language);
  const std::string_view pieces[] = {"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
                                     "<|pnc|>",            "<|noitn|>",             "<|notimestamp|>",   "<|nodiarize|>"};
  std::vector<std::int64_t> ids{impl_->start_id};
  for (const auto piece : pieces) {
    const auto id = impl_->tokenizer.id_of(piece);
    // A language the vocabulary does not know ends here, because its piece has no id; no shortened
    // prompt is returned.
    if (!id) return std::unexpected(Error(fmt::format("tokenizer has no piece {}", piece)));
    ids.push_back(*id);
  }
  return ids;
}

// For {0.5, 2, NaN, 2} best becomes 0.5 and then 2; NaN compares false and the second 2 is not
// greater, so the result is 1. An empty row gives 0.
std::int64_t greedy_token(std::span<const float> row) {
  float best = std::numeric_limits<float>::lowest();
  std::int64_t token = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] > best) {
      best = row[i];
      token = static_cast<std::int64_t>(i);
    }
  }
  return token;
}

// Windows follow each other without overlap: 1,000,000 samples are cut into 480,000, 480,000 and
// 40,000. An error in one window discards the text joined so far.
std::expected<std::string, Error> TolmarModel::transcribe(std::span<const float> samples, std::string_view language) {
  std::string joined;
  for (std::size_t at = 0; at < samples.size(); at += kWindowSamples) {
    const auto window = samples.subspan(at, std::min(kWindowSamples, samples.size() - at));
    // Only the last window can be this short, so at most 319 samples are left out.
    if (window.size() < kMinWindowSamples) continue;
    auto text = transcribe_window(window, language);
    if (!text) return std::unexpected(text.error());
    // Skipped before the separator is added, so a silent window leaves no double space.
    if (text->empty()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined += *text;
  }
  return joined;
}

std::expected<std::string, Error> TolmarModel::transcribe_window(std::span<const float> samples, std::string_view language) {
  // This method can be called directly, so it checks the limits that transcribe already keeps.
  if (samples.size() < kMinWindowSamples) return std::string();
  if (samples.size() > kWindowSamples) return std::unexpected(Error("A window holds at most " + std::to_string(kWindowSamples) + " samples"));
  Impl& m = *impl_;
  // Must outlive the encoder run, as the input tensor only views these values.
  const Features features = log_mel_features(m.frontend, samples);
  try {
    // Encoder: once per window; its cross keys and values serve every decoder step.
    const std::int64_t feature_shape[] = {1, static_cast<std::int64_t>(m.frontend.n_mels), static_cast<std::int64_t>(features.frames)};
    const std::int64_t length[] = {static_cast<std::int64_t>(features.valid)};
    const std::int64_t length_shape[] = {1};
    // Names and values are paired by position, so both arrays must keep the same order.
    static constexpr const char* kEncoderInputs[] = {"features", "length"};
    const Ort::Value encoder_inputs[] = {view<float>(m.memory, features.values.data(), features.values.size(), feature_shape),
                                         view<std::int64_t>(m.memory, length, 1, length_shape)};
    auto encoded = m.encoder.run(kEncoderInputs, encoder_inputs);
    auto cross_k_value = float_output<Ort::Value*>(m.encoder, encoded, "cross_k", "encoder has no cross_k");
    if (!cross_k_value) return std::unexpected(cross_k_value.error());
    // Held in plain vectors because every decoder step builds new tensor views over them.
    const HeldTensor cross_k = copy_out(**cross_k_value);
    auto cross_v_value = float_output<Ort::Value*>(m.encoder, encoded, "cross_v", "encoder has no cross_v");
    if (!cross_v_value) return std::unexpected(cross_v_value.error());
    const HeldTensor cross_v = copy_out(**cross_v_value);
    // Frees the encoder's outputs before the decoding loop; the pointers found in them are dead
    // from here on.
    encoded.clear();

    auto prompt = prompt_ids(language);
    if (!prompt) return std::unexpected(prompt.error());

    std::vector<std::int64_t> tokens = std::move(*prompt);
    // The first step feeds the whole prompt: ten tokens take positions 0 to 9, and next_position
    // starts at 10 for the first generated token.
    std::vector<std::int64_t> positions(tokens.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int64_t>(i);
    std::int64_t next_position = static_cast<std::int64_t>(positions.size());
    // The 0 is the number of past positions, so the first step's caches have a full shape but no
    // elements.
    const std::vector<std::int64_t> empty_cache_shape = {static_cast<std::int64_t>(m.layers), 1, static_cast<std::int64_t>(m.heads), 0,
                                                         static_cast<std::int64_t>(m.head_width)};
    // The caches of the previous step, fed back as they came out.
    std::optional<Ort::Value> self_k, self_v;
    std::vector<std::int64_t> generated;
    static constexpr const char* kDecoderInputs[] = {"tokens", "positions", "self_k", "self_v", "cross_k", "cross_v"};

    // Each pass feeds T tokens on top of S cached positions and gets caches of S + T back: step 1
    // goes from 0 to 10, step 2 adds one token and reaches 11. Running out of steps is no error;
    // the tokens found so far are decoded.
    for (std::size_t step = 1; step <= kMaxSteps; ++step) {
      const std::int64_t token_shape[] = {1, static_cast<std::int64_t>(tokens.size())};
      // The views borrow tokens, positions and the cross buffers, which must not change before the
      // run returns. The caches are moved in, so the previous step's tensors are released with
      // this array at the end of the pass.
      Ort::Value inputs[] = {
          view<std::int64_t>(m.memory, tokens.data(), tokens.size(), token_shape),
          view<std::int64_t>(m.memory, positions.data(), positions.size(), token_shape),
          self_k ? std::move(*self_k) : view<float>(m.memory, nullptr, 0, empty_cache_shape),
          self_v ? std::move(*self_v) : view<float>(m.memory, nullptr, 0, empty_cache_shape),
          view<float>(m.memory, cross_k.data.data(), cross_k.data.size(), cross_k.shape),
          view<float>(m.memory, cross_v.data.data(), cross_v.data.size(), cross_v.shape)};
      auto outputs = m.decoder.run(kDecoderInputs, inputs);
      // The logits are read within this pass, so a pointer into outputs is enough; the two caches
      // are moved out because they must survive it.
      auto logits = float_output<Ort::Value*>(m.decoder, outputs, "logits", "decoder has no logits");
      if (!logits) return std::unexpected(logits.error());
      auto new_k = float_output<Ort::Value>(m.decoder, outputs, "new_self_k", "decoder has no new_self_k");
      if (!new_k) return std::unexpected(new_k.error());
      auto new_v = float_output<Ort::Value>(m.decoder, outputs, "new_self_v", "decoder has no new_self_v");
      if (!new_v) return std::unexpected(new_v.error());

      const auto shape = (*logits)->GetTensorTypeAndShapeInfo().GetShape();
      if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1) {
        return std::unexpected(Error(fmt::format("decoder logits have shape [{}], expected [batch, positions, vocabulary]", fmt::join(shape, ", "))));
      }
      const std::size_t vocabulary = static_cast<std::size_t>(shape[2]);
      // Only the row of the last fed position chooses the next token. With shape {1, 10, 5000} it
      // starts at float 9 * 5000 = 45,000; the check above keeps shape[1] - 1 from going negative.
      const float* last_row = (*logits)->GetTensorData<float>() + static_cast<std::size_t>(shape[1] - 1) * vocabulary;
      const std::int64_t token = greedy_token({last_row, vocabulary});
      if (token == m.end_id) break;
      generated.push_back(token);
      // From the second step on a single token is fed, since the caches already cover everything
      // before it.
      tokens.assign(1, token);
      positions.assign(1, next_position++);
      // After the move into inputs the optional still holds a value, but a null one, so both
      // caches must be refilled before the next pass.
      self_k = std::move(*new_k);
      self_v = std::move(*new_v);
    }
    // An end token at the first step leaves generated empty and gives the empty text, which
    // transcribe skips.
    return m.tokenizer.decode(generated);
  } catch (const Ort::Exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

}  // namespace brisel_core::engines::tolmar::model
