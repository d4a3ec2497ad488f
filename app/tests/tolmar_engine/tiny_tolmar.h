// A tiny Danish model for the holder's tests: every window with signal reads "hej", a silent one
// nothing (support/tolmar_model.h in the core's tests).
#pragma once

#include <gtest/gtest.h>

#include <random>

#include "support/tolmar_model.h"

namespace app_lib::test_support {

inline brisel_core::test_support::TolmarFixture tiny_tolmar(const std::filesystem::path& folder) {
  brisel_core::test_support::TolmarFixture f;
  f.folder = folder;
  f.pieces = {"▁hej", "</s>", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|da|>", "<|pnc|>",
              "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>", "▁FEJL", "<s>"};
  f.start_id = 11;
  f.end_id = 1;
  f.bad_token = 10;
  const std::size_t vocab = f.pieces.size();
  f.logits = {{brisel_core::test_support::one_hot(vocab, 1)},
              {brisel_core::test_support::one_hot(vocab, 0), brisel_core::test_support::one_hot(vocab, 1)}};
  return f;
}

// Noise: speech enough for the tiny model.
inline std::vector<float> tiny_tolmar_audio(std::size_t n) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> out(n);
  for (auto& v : out) v = d(gen);
  return out;
}

}  // namespace app_lib::test_support
