// ggml Whisper model files with random weights, for tests that load and run whisper.cpp. No real
// model can be downloaded where the tests run; one of the right layout exercises the same loading,
// memory and compute paths, though what it transcribes is noise.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace brisel_core::test_support {

// The hyper-parameters of a Whisper model. The defaults are tiny.en's.
struct WhisperShape {
  // 51864 gives an English-only model, 51865 or more a multilingual one. Smaller values are not
  // possible: whisper.cpp places its special tokens at fixed ids up to 51863.
  int32_t n_vocab = 51864;
  int32_t n_audio_ctx = 1500; // whisper.cpp always encodes 30 s windows, 1500 positions
  int32_t n_audio_state = 384;
  int32_t n_audio_head = 6;
  int32_t n_audio_layer = 4;
  int32_t n_text_ctx = 448;
  int32_t n_text_state = 384; // must equal n_audio_state
  int32_t n_text_head = 6;
  int32_t n_text_layer = 4;
  int32_t n_mels = 80;
  // When set, the decoder predicts the end of the text at every step: each 30 s window then costs
  // one encoder pass and one decoder step, instead of random tokens up to the context limit, so
  // tests and benchmarks over long audio stay quick. The text is then always empty.
  bool ends_at_once = false;
  // With ends_at_once: a text token that comes second to the end of the text at every step, so a
  // recognition whose first step may not end (whisper.cpp suppresses the end there) writes this
  // one token and ends. Each window then yields a short, non-empty text at the same low cost.
  int32_t runner_up_token = -1;
};

// Writes a ggml Whisper model file of the given shape to path: a real Slaney mel filter bank, a
// vocabulary of synthetic_whisper_token texts, layer norms of ones and the other weights drawn
// from N(0, 0.02) with the given seed, matrices as f16 like the published models.
std::expected<void, std::string> write_synthetic_whisper_model(const std::filesystem::path &path,
                                                               const WhisperShape &shape,
                                                               uint32_t seed = 1);

// The text the synthetic vocabulary holds for a text token id (below 50256, or 50257 for a
// multilingual model); the special tokens above are named by whisper.cpp itself.
std::string synthetic_whisper_token(int32_t id);

} // namespace brisel_core::test_support
