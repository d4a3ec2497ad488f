// Tiny Parakeet model folders for tests and benchmarks: three ONNX graphs with the real names and
// types, written by parakeet_graphs.py (python3-onnx), that pass values through. Encoder frame t
// is a window of the waveform; the decoder-joint step reads from it one block of logits, chosen by
// the number of tokens its state says were emitted and by the previous token it is fed. A test
// writes the logits each step must see into the waveform (ParakeetWaveform), so a wrong state or
// a wrong previous token shows as a different recognition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace brisel_core::test_support {

struct ParakeetGraphs {
  enum class JointBatch { One, FixedTwo, DynamicTwo };
  enum class State { ThreeD, RankTwo, DynamicFirst, MissingSecond };

  std::filesystem::path folder;
  std::size_t tokens = 6;         // token logits: the vocabulary size, blank included
  std::size_t durations = 5;      // duration logits after them
  std::size_t blocks = 1;         // blocks of logits per frame: (emitted * tokens + previous) mod blocks
  std::size_t frame = 1280;       // samples per encoder frame (0.08 s at 16 kHz)
  std::int64_t length_extra = 0;  // added to each encoded length
  bool features_lens = true;      // the feature graph's second output
  JointBatch joint_batch = JointBatch::One;
  State state = State::ThreeD;
  bool plain = false;             // "encoder-model.onnx" and "decoder_joint-model.onnx" instead of ".int8.onnx"
};

// Writes every set's three graphs in one run of the script; the error holds its output.
std::expected<void, std::string> write_parakeet_graphs(const std::vector<ParakeetGraphs>& sets);

// Writes "vocab.txt" with one "<text> <id>" line per entry.
void write_parakeet_vocab(const std::filesystem::path& folder, const std::vector<std::string>& lines);

// The waveform of a tiny model's `frames` encoder frames. Every block of every frame starts as
// "blank, advance one frame", so a step that reads a block nobody wrote moves on silently.
class ParakeetWaveform {
 public:
  ParakeetWaveform(const ParakeetGraphs& graphs, std::size_t frames, std::int32_t blank);

  // The logits the step at `frame` sees after `emitted` tokens of the utterance, fed `previous`.
  void set(std::size_t frame, std::size_t emitted, std::int32_t previous, const std::vector<float>& token_logits,
           const std::vector<float>& duration_logits);
  // That step emits `token` (logit 10, others 0) with duration index `duration` (when the graph
  // has duration logits).
  void emit(std::size_t frame, std::size_t emitted, std::int32_t previous, std::int32_t token, std::size_t duration = 1);

  const std::vector<float>& samples() const { return samples_; }

 private:
  ParakeetGraphs graphs_;
  std::int32_t blank_;
  std::vector<float> samples_;
};

}  // namespace brisel_core::test_support
