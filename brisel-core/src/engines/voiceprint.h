// Voice prints: speaker embeddings of speech audio, their stored form, and how two are compared.
//
// An embedding is what the speaker-embedding model gives for some speech; it is never normalised
// here. A voice print (a speaker's `voiceprint`, and each stored voice sample) is an embedding's
// floats as little-endian IEEE-754 singles, concatenated, with no header.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.h"
#include "database/pool.h"

namespace brisel_core::engines::voiceprint {

using Embedding = std::vector<float>;

// The model every voice sample is stored with.
inline constexpr std::string_view kEmbeddingModel = "nemo_en_titanet_small";
// Long audio is embedded in pieces of this many seconds, whose embeddings are averaged.
inline constexpr float kChunkSeconds = 30.0f;

namespace extractor {

// The speaker-embedding extractor: one per job or enrolment, used by one thread at a time. The
// sherpa-onnx one is made by `create`; tests give scripted ones.
class Extractor {
 public:
  virtual ~Extractor() = default;
  // The embedding of `samples` (mono, at `sample_rate`), or none when there is too little audio
  // or the model gives nothing. Blocks.
  virtual std::optional<Embedding> compute_embedding(std::uint32_t sample_rate, std::span<const float> samples) = 0;
};

// Thrown by the sherpa-onnx extractor when the model's output for some audio is not the width its
// trial measured: the library hands each embedding back as a bare pointer, so the width is learnt
// from the graph for that audio's length, and from the size of the buffer itself, before anything
// is read. The model breaks its contract; only a child computes with it (speaker_work.h).
class OutputRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the sherpa-onnx extractor is made: one thread on the "cpu" provider, no debug output.
struct Settings {
  std::filesystem::path model;
  // The number of values the model's graph gives per embedding, as its trial measured it. The
  // library hands back a buffer of that many while it reports the width its metadata states, so
  // the two must agree and only this many are ever read.
  std::size_t width = 0;
  std::int32_t num_threads = 1;
  std::string provider = "cpu";
  bool debug = false;
};

// A sherpa-onnx extractor over the model file. Fails, with the reason, when sherpa-onnx cannot
// be loaded, the file is missing, the library refuses the model, or the width the library reports
// is not `settings.width`. Each embedding it computes first runs the model's graph through ONNX
// Runtime for that audio's length (once per length) and throws OutputRefused when the graph gives
// another width there, or when the library's buffer holds fewer values.
std::expected<std::unique_ptr<Extractor>, std::string> create(const Settings& settings);

// The extractor's embedding of all of `samples` in one call.
std::optional<Embedding> compute_embedding(Extractor& extractor, std::uint32_t sample_rate, std::span<const float> samples);

// The same for audio of any length: pieces of kChunkSeconds (the last holds the rest, however
// short), each embedded alone, and the element-wise mean of those that gave one, not normalised.
// Audio no longer than one piece goes in one call. None when no piece gave an embedding.
std::optional<Embedding> compute_embedding_chunked(Extractor& extractor, std::uint32_t sample_rate, std::span<const float> samples);

}  // namespace extractor

// The stored form of an embedding (4 bytes per value; empty for an empty embedding).
database::Bytes embedding_to_blob(const Embedding& embedding);

// An embedding from its stored form; none when the length is not a multiple of 4.
std::optional<Embedding> voiceprint_from_blob(const database::Bytes& blob);

// The cosine of the angle between two embeddings, in 32-bit floats and index order, not clamped;
// 0 when their lengths differ, either is empty, or either has no length.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// Makes the speaker's voice sample of `meeting_id` count: when the pair has a stored sample, the
// speaker's voice print is recomputed and the answer is true; without one, false and nothing
// changes. Errors: "Failed to check existing embedding sample: {}", "Failed to activate the voice
// print: {}".
std::expected<bool, std::string> activate_stored_sample(database::Pool& pool, std::string_view speaker_id, std::string_view meeting_id);

}  // namespace brisel_core::engines::voiceprint
