// TolmarModel: the Danish attention encoder-decoder recogniser, loaded from one model folder
// (engines/tolmar.h lists its seven files).
//
// Graph interfaces (F feature frames, V = F - 1 valid frames, T positions of one decoder step):
//   encoder  features f32 [1, n_mels, F], length i64 [1]        -> cross_k, cross_v f32 (any shape)
//   decoder  tokens i64 [1,T], positions i64 [1,T],
//            self_k, self_v f32 [layers, 1, heads, S, head width],
//            cross_k, cross_v                                     -> logits f32 [batch, T, vocabulary],
//                                                                    new_self_k, new_self_v (S + T)
//
// Audio is cut into windows of at most 30 s, each transcribed on its own: features, one encoder
// run, a ten-token prompt, then greedy decoding with the growing self-attention cache until the
// end token or 448 steps. A model never changes after load; calls must not overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/tolmar/error.h"
#include "engines/tolmar/features.h"
#include "engines/tolmar/tokenizer.h"

namespace brisel_core::engines::tolmar::model {

inline constexpr std::size_t kWindowSamples = 480'000;
inline constexpr std::size_t kMinWindowSamples = 320;
inline constexpr std::size_t kMaxSteps = 448;

class TolmarModel {
 public:
  // load_with(folder, false).
  static std::expected<std::unique_ptr<TolmarModel>, Error> load(const std::filesystem::path& folder);
  // Opens both graphs and reads the filter bank, configuration and vocabulary, failing at the
  // first fault. `low_memory` turns the runtime's CPU arena and memory-pattern planning off.
  static std::expected<std::unique_ptr<TolmarModel>, Error> load_with(const std::filesystem::path& folder, bool low_memory);
  ~TolmarModel();
  TolmarModel(const TolmarModel&) = delete;
  TolmarModel& operator=(const TolmarModel&) = delete;

  // The text of 16 kHz mono samples, the entry point of every caller: the window texts joined by
  // single spaces, empty windows dropped. Its contract: too little audio (under kMinWindowSamples,
  // 20 ms, in all or in the last window) gives the empty text without running a graph, whose
  // features would be normalised over no frame.
  std::expected<std::string, Error> transcribe(std::span<const float> samples, std::string_view language);
  // One window of kMinWindowSamples to kWindowSamples samples, under the same contract: fewer give
  // the empty text without a graph, more an error.
  std::expected<std::string, Error> transcribe_window(std::span<const float> samples, std::string_view language);
  // The decoder start id and the nine prompt pieces' ids, the language piece being "<|{language}|>".
  std::expected<std::vector<std::int64_t>, Error> prompt_ids(std::string_view language) const;

  const Frontend& frontend() const;
  const Tokenizer& tokenizer() const;
  std::int64_t decoder_start_token_id() const;
  std::int64_t end_token_id() const;
  std::size_t layers() const;
  std::size_t heads() const;
  std::size_t head_width() const;

  struct Impl;

 private:
  explicit TolmarModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The greedy choice over one logits row: the first strictly greatest entry, NaN never winning, and
// token 0 when nothing exceeds the lowest finite float.
std::int64_t greedy_token(std::span<const float> row);

}  // namespace brisel_core::engines::tolmar::model
