// ParakeetModel: the on-device recogniser for Parakeet token-and-duration transducer models in
// their ONNX export. A model is one folder holding three graphs and a vocabulary:
//
//   "encoder-model.int8.onnx" or "encoder-model.onnx"               the acoustic encoder
//   "decoder_joint-model.int8.onnx" or "decoder_joint-model.onnx"   one decoder-joint step
//   "nemo128.onnx"                                                   the features (never int8)
//   "vocab.txt"                                                      the token table
//
// Graph interfaces (B batch, N samples, D encoder width, T encoder frames of 0.08 s each):
//   nemo128        waveforms f32 [B,N], waveforms_lens i64 [B]  -> features f32, features_lens i64 [B]
//   encoder        audio_signal f32, length i64 [B]              -> outputs f32 [B,D,T], encoded_lengths i64 [B]
//   decoder-joint  encoder_outputs f32 [1,D,1], targets i32 [1,1], target_length i32 [1],
//                  input_states_1, input_states_2 f32 (3-D)      -> outputs f32 [1, token logits then
//                                                                   duration logits], output_states_1/_2
//
// A model is complete once new_with returns and never changes afterwards. Its operations run the
// sessions and need exclusive use of the model while they run: the caller serialises them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engines/parakeet/error.h"

namespace brisel_core::engines::parakeet::model {

// The fewest samples of an utterance the graphs are run on: one encoder frame (0.08 s at 16 kHz).
inline constexpr std::size_t kMinSamples = 1'280;

// A row-major array and its shape.
template <typename T>
struct Array {
  std::vector<std::int64_t> shape;
  std::vector<T> data;
};
using FloatArray = Array<float>;
using Int64Array = Array<std::int64_t>;

// The recurrent state of the decoder-joint graph, one array per state input. Made fresh (zeros)
// for every utterance; replaced only when a step emits a token.
struct DecoderState {
  FloatArray state_1;
  FloatArray state_2;
};

struct StepOutput {
  FloatArray logits;  // the joint output without its batch axis
  DecoderState next_state;
};

// The recognition of one utterance.
struct TimestampedResult {
  std::string text;                 // joined token texts, spaces cleaned
  std::vector<float> timestamps;    // start of every emitted token: its frame index x 0.08 s
  std::vector<std::string> tokens;  // text of every emitted token inside the vocabulary
  std::vector<float> probabilities; // one per entry of `tokens`
};

class ParakeetModel {
 public:
  // Opens the three graphs of `folder` and reads its vocabulary. `quantized` prefers the
  // ".int8.onnx" encoder and decoder-joint files when they exist; `low_memory` turns the
  // runtime's CPU arena and memory-pattern planning off. Blocking.
  static std::expected<std::unique_ptr<ParakeetModel>, ParakeetError> new_with(const std::filesystem::path& folder, bool quantized,
                                                                                bool low_memory);
  ~ParakeetModel();
  ParakeetModel(const ParakeetModel&) = delete;
  ParakeetModel& operator=(const ParakeetModel&) = delete;

  // Highest vocabulary id plus one, and the id of "<blk>".
  std::size_t vocab_size() const;
  std::int32_t blank_idx() const;

  // Features of waveforms [B,N] with their valid lengths [B].
  std::expected<std::pair<FloatArray, Int64Array>, ParakeetError> preprocess(const FloatArray& waveforms, const Int64Array& lengths);
  // The encoder output reordered to [B,T,D] (row t of item b is frame t), and the encoded lengths.
  std::expected<std::pair<FloatArray, Int64Array>, ParakeetError> encode(const FloatArray& features, const Int64Array& lengths);

  // Zeros shaped (first declared dimension, 1, third declared dimension) of each state input. A
  // state input that is not 3-D with fixed first and third dimensions cannot be given one (Shape).
  std::expected<DecoderState, ParakeetError> create_decoder_state();
  // One decoder-joint run on `frame` (D values), fed the last of `emitted` (the blank when none).
  std::expected<StepOutput, ParakeetError> decode_step(std::span<const std::int32_t> emitted, const DecoderState& state,
                                                       std::span<const float> frame);

  // One result per batch row, in order; any failure fails the whole batch.
  std::expected<std::vector<TimestampedResult>, ParakeetError> recognize_batch(const FloatArray& waveforms, const Int64Array& lengths);
  // One utterance of 16 kHz mono samples, the entry point of every caller. Its contract: fewer
  // than kMinSamples (one encoder frame) hold nothing to recognise and give the empty result
  // without running a graph, whose handling of an empty or one-sample waveform is the graph
  // maker's; the zero-tokens debug line is written as for any utterance that decodes to nothing.
  std::expected<TimestampedResult, ParakeetError> transcribe_samples(std::vector<float> samples);

  struct Impl;

 private:
  explicit ParakeetModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether the three graphs new_with would open in `folder` (the ".int8.onnx" encoder and joint when
// `quantized` and present) have the inputs recognition feeds, by name, element type and number of
// axes, and the outputs it reads. Reads the files' declarations only, without a runtime; the
// error names the file and what it lacks.
std::expected<void, std::string> check_graphs(const std::filesystem::path& folder, bool quantized);

}  // namespace brisel_core::engines::parakeet::model
