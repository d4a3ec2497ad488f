// Tiny Parakeet model folders for the engine and command tests, with catalogue rows whose sizes
// are the files' own, so the engine scans, loads and runs them as it would the real models.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "parakeet_engine/catalogue.h"
#include "support/parakeet_graphs.h"

namespace app_lib::test_support {

namespace parakeet_tiny {

inline constexpr std::int32_t kBlank = 5;
inline constexpr std::int32_t kHello = 0, kComma = 1, kWorld = 2, kS = 3, kPadded = 4;
// Id 4 begins with two word-start marks: the text then keeps a leading space.
inline const std::vector<std::string> kVocabulary = {
    "\xE2\x96\x81hello 0", ", 1", "\xE2\x96\x81world 2", "s 3", "\xE2\x96\x81\xE2\x96\x81hej 4", "<blk> 5"};

// The graphs of every tiny model: six token logits, five durations, blocks for a few tokens.
inline brisel_core::test_support::ParakeetGraphs graphs(const std::filesystem::path& folder, bool plain = false) {
  brisel_core::test_support::ParakeetGraphs g;
  g.folder = folder;
  g.blocks = 42;
  g.plain = plain;
  return g;
}

// The catalogue row of a model folder already written: its four files at their sizes now.
inline parakeet_engine::parakeet_engine::ModelSpec spec_of(const std::string& name, const std::filesystem::path& folder,
                                                           parakeet_engine::parakeet_engine::QuantizationType quantization) {
  using parakeet_engine::parakeet_engine::QuantizationType;
  const bool int8 = quantization == QuantizationType::Int8;
  parakeet_engine::parakeet_engine::ModelSpec spec{
      .name = name, .speed = "Tiny", .description = "A test model", .artifacts = {}, .base_url = {}, .size_mb = 1,
      .quantization = quantization};
  for (std::string file : {int8 ? "encoder-model.int8.onnx" : "encoder-model.onnx", int8 ? "decoder_joint-model.int8.onnx" : "decoder_joint-model.onnx",
                           "nemo128.onnx", "vocab.txt"}) {
    spec.artifacts.push_back({file, std::filesystem::file_size(folder / file)});
  }
  return spec;
}

}  // namespace parakeet_tiny

}  // namespace app_lib::test_support
