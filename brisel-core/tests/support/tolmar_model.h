// Tiny Danish-engine model folders for tests and benchmarks: the two graphs of tolmar_graphs.py
// (python3-onnx), whose decoder answers a scripted logits row per step, and the five data files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace brisel_core::test_support {

struct TolmarFixture {
  std::filesystem::path folder;
  std::size_t n_mels = 4;
  std::size_t layers = 2;
  std::size_t heads = 2;
  std::size_t head_width = 3;
  // Piece of every id, in id order.
  std::vector<std::string> pieces;
  std::int64_t start_id = 0;
  std::int64_t end_id = 0;
  // What the decoder answers: logits[row][step][id], row 1 for a window with signal and 0 for a
  // silent one; a step past the table reads its last entry.
  std::vector<std::vector<std::vector<float>>> logits;
  // The answer of a step fed wrong positions.
  std::int64_t bad_token = 0;
  std::string encoder = "ok";  // or "no_cross_k", "no_cross_v"
  std::string decoder = "ok";  // or "no_logits", "no_new_self_k", "no_new_self_v", "logits_2d", "logits_empty"
};

// A logits row choosing `id` among `vocab` ids.
std::vector<float> one_hot(std::size_t vocab, std::int64_t id);

// Writes each folder's two graphs (all in one run of the script) and its five data files.
std::expected<void, std::string> write_tolmar_models(const std::vector<TolmarFixture>& models);
// Only the data files: "mel_filters.npy" (deterministic positive filters), "tokenizer.json",
// "config.json" and "generation_config.json".
void write_tolmar_data(const TolmarFixture& model);

// The bytes of a .npy file with the given header text, major version and payload.
std::string npy_bytes(const std::string& header, int major, const std::string& payload);
// A 2-D float32 .npy file.
void write_npy_f32(const std::filesystem::path& file, std::size_t rows, std::size_t columns, const std::vector<float>& values);

}  // namespace brisel_core::test_support
