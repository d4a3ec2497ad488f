/*
 * Turns speech samples into speaker embeddings through the sherpa-onnx C interface, and stores and
 * compares those embeddings. create examines the model before the library opens it and yields an
 * extractor only if the library reports the width given in the settings. The extractor then
 * compares that width with the model's own graph on each computation, before any returned value is
 * read. Long audio can be split into chunks whose embeddings are averaged. The remaining functions
 * convert embeddings to and from bytes, score two of them, and have a speaker's centroid
 * recomputed when a meeting already has a stored sample.
 */
#include "engines/voiceprint.h"

#include <malloc.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "database/repositories/speaker.h"
#include "engines/sherpa_onnx_api.h"
#include "engines/speaker_graphs.h"
#include "engines/speaker_model_check.h"

namespace brisel_core::engines::voiceprint {

namespace so = sherpa_onnx;

namespace extractor {

namespace {

// The sherpa-onnx extractor. The library stays loaded for the process (shared_api), so only the
// extractor itself is freed here.
class SherpaExtractor final : public Extractor {
 public:
  // `width` is what the library reports and the trial measured; `graph` the model's own graph.
  SherpaExtractor(const so::Api& api, const so::SherpaOnnxSpeakerEmbeddingExtractor* handle, std::size_t width,
                  std::unique_ptr<speaker_graphs::EmbeddingGraph> graph)
      : api_(api), handle_(handle), width_(width), graph_(std::move(graph)) {}
  ~SherpaExtractor() override { api_.SherpaOnnxDestroySpeakerEmbeddingExtractor(handle_); }
  // A copy would destroy the same handle a second time.
  SherpaExtractor(const SherpaExtractor&) = delete;
  SherpaExtractor& operator=(const SherpaExtractor&) = delete;

  std::optional<Embedding> compute_embedding(std::uint32_t sample_rate, std::span<const float> samples) override {
    // The library counts samples in 32 bits; more than that is not one utterance of a speaker.
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    // Done before the stream exists, so a throw from here leaves nothing to release.
    check_graph_width(samples.size());
    const so::SherpaOnnxOnlineStream* stream = api_.SherpaOnnxSpeakerEmbeddingExtractorCreateStream(handle_);
    if (!stream) return std::nullopt;
    api_.SherpaOnnxOnlineStreamAcceptWaveform(stream, static_cast<std::int32_t>(sample_rate), samples.data(),
                                              static_cast<std::int32_t>(samples.size()));
    // Tells the library that no more audio follows, so readiness is judged on the complete input.
    api_.SherpaOnnxOnlineStreamInputFinished(stream);
    std::optional<Embedding> embedding;
    // Kept as a flag so that the exception is thrown only after the values and the stream have
    // been released.
    bool short_buffer = false;
    // Not ready means too little audio for a single frame of the model.
    if (api_.SherpaOnnxSpeakerEmbeddingExtractorIsReady(handle_, stream)) {
      if (const float* values = api_.SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(handle_, stream)) {
        // The library allocates the buffer to the graph's output: whatever the graph did on this
        // audio, no more is read than it holds.
        short_buffer = ::malloc_usable_size(const_cast<float*>(values)) < width_ * sizeof(float);
        if (!short_buffer) embedding.emplace(values, values + width_);
        api_.SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(values);
      }
    }
    api_.SherpaOnnxDestroyOnlineStream(stream);
    if (short_buffer) {
      throw OutputRefused("the library handed back fewer than the " + std::to_string(width_) + " values its trial measured for " +
                          std::to_string(samples.size()) + " samples of speech");
    }
    return embedding;
  }

 private:
  // Asks the graph for its output width at this length of audio, since that width may depend on
  // the number of frames. A mismatch throws OutputRefused, which callers can tell from the empty
  // optional that too little audio gives.
  void check_graph_width(std::size_t samples) {
    const std::int64_t frames = graph_->frames_of(samples);
    if (frames <= 0) return;  // the library computes nothing from less than a frame
    auto width = graph_->width(frames);
    if (!width) throw OutputRefused(width.error());
    if (*width != width_) {
      throw OutputRefused("its graph gives " + std::to_string(*width) + " values per embedding for " + std::to_string(frames) +
                          " frames of speech, where its trial measured " + std::to_string(width_));
    }
  }

  const so::Api& api_;
  const so::SherpaOnnxSpeakerEmbeddingExtractor* handle_;
  std::size_t width_;
  std::unique_ptr<speaker_graphs::EmbeddingGraph> graph_;
};

}  // namespace

std::expected<std::unique_ptr<Extractor>, std::string> create(const Settings& settings) {
  auto api = so::shared_api();
  if (!api) return std::unexpected(api.error());
  // The library ends the process on some unreadable models, so what can be checked here is.
  std::error_code ec;
  // With the error_code overload a file system fault does not throw; it reads as a missing model.
  if (!std::filesystem::is_regular_file(settings.model, ec)) {
    return std::unexpected("The speaker embedding model " + settings.model.string() + " is missing");
  }
  if (auto fits = speaker_model_check::check_embedding_model(settings.model); !fits) {
    return std::unexpected("The speaker embedding model " + settings.model.string() + " could not be loaded: " + fits.error());
  }
  // The config holds only a pointer to these characters, so the string has to live until the
  // extractor is created.
  const std::string model = settings.model.string();
  auto graph = speaker_graphs::EmbeddingGraph::open(settings.model);
  if (!graph) return std::unexpected("The speaker embedding model " + model + " could not be loaded: " + graph.error());
  // Value-initialised, so fields not set below are zero or null.
  so::SherpaOnnxSpeakerEmbeddingExtractorConfig config{};
  config.model = model.c_str();
  config.num_threads = settings.num_threads;
  config.debug = settings.debug ? 1 : 0;
  config.provider = settings.provider.c_str();
  const so::SherpaOnnxSpeakerEmbeddingExtractor* handle = nullptr;
  try {
    handle = (*api)->SherpaOnnxCreateSpeakerEmbeddingExtractor(&config);
  } catch (...) {
    // A model the runtime cannot parse throws through the C interface.
    handle = nullptr;
  }
  if (!handle) return std::unexpected("The speaker embedding model " + model + " could not be loaded");
  // The library reports the width the metadata states, yet fills each embedding with what the
  // graph gives: a model whose two differ would have every copy read past its buffer.
  const std::int32_t reported = (*api)->SherpaOnnxSpeakerEmbeddingExtractorDim(handle);
  // The sign is tested before the cast, which would turn -1 into a huge width. The handle has no
  // owner until SherpaExtractor takes it, so this path releases it by hand.
  if (settings.width == 0 || reported < 0 || static_cast<std::size_t>(reported) != settings.width) {
    (*api)->SherpaOnnxDestroySpeakerEmbeddingExtractor(handle);
    return std::unexpected("The speaker embedding model " + model + " could not be loaded: its metadata states " + std::to_string(reported) +
                           " values per embedding, its graph gives " + std::to_string(settings.width));
  }
  return std::make_unique<SherpaExtractor>(**api, handle, settings.width, std::move(*graph));
}

std::optional<Embedding> compute_embedding(Extractor& extractor, std::uint32_t sample_rate, std::span<const float> samples) {
  return extractor.compute_embedding(sample_rate, samples);
}

// Gives the mean of the embeddings of consecutive chunks. Chunks of 100,000 over 250,000 samples
// make pieces of 100,000, 100,000 and 50,000, and the short last one weighs as much as the others.
std::optional<Embedding> compute_embedding_chunked(Extractor& extractor, std::uint32_t sample_rate, std::span<const float> samples) {
  // Saturating float-to-count conversion: a negative or NaN length gives 0, a huge one the maximum.
  const float length = static_cast<float>(sample_rate) * kChunkSeconds;
  std::size_t chunk = 0;
  // As a float the largest 64-bit count rounds up to 2^64, so the comparison includes equality to
  // catch every length the cast below could not represent.
  if (length >= static_cast<float>(std::numeric_limits<std::size_t>::max())) {
    chunk = std::numeric_limits<std::size_t>::max();
  } else if (length > 0.0f) {
    chunk = static_cast<std::size_t>(length);
  }
  // A chunk of 0 would keep the loop below from advancing, and audio no longer than one chunk
  // needs no averaging.
  if (chunk == 0 || chunk >= samples.size()) return compute_embedding(extractor, sample_rate, samples);

  std::optional<Embedding> sum;
  std::size_t produced = 0;
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    auto piece = compute_embedding(extractor, sample_rate, samples.subspan(at, std::min(chunk, samples.size() - at)));
    // A piece without an embedding is not counted in produced, so it does not pull the mean
    // towards zero.
    if (!piece) continue;
    ++produced;
    if (!sum) {
      sum = std::move(*piece);
      continue;
    }
    // Adds only the positions both have, so neither buffer is read or written past its end.
    const std::size_t n = std::min(piece->size(), sum->size());
    for (std::size_t i = 0; i < n; ++i) (*sum)[i] += (*piece)[i];
  }
  if (!sum) return std::nullopt;
  // produced is at least 1 here, because sum is set only after it was raised.
  for (float& value : *sum) value /= static_cast<float>(produced);
  return sum;
}

}  // namespace extractor

// Writes the lowest byte first whatever the machine's own order: 1.0f has the bits 0x3F800000 and
// is stored as 00 00 80 3F.
database::Bytes embedding_to_blob(const Embedding& embedding) {
  database::Bytes blob;
  blob.reserve(embedding.size() * 4);
  for (float value : embedding) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return blob;
}

// The inverse of embedding_to_blob. A blob of 6 bytes is refused as no whole number of floats,
// while an empty one gives an empty embedding and not nullopt.
std::optional<Embedding> voiceprint_from_blob(const database::Bytes& blob) {
  if (blob.size() % 4 != 0) return std::nullopt;
  Embedding values;
  values.reserve(blob.size() / 4);
  for (std::size_t at = 0; at < blob.size(); at += 4) {
    // Each byte is widened before its shift; left as a promoted int, the top byte would be shifted
    // into the sign bit.
    const std::uint32_t bits = static_cast<std::uint32_t>(blob[at]) | static_cast<std::uint32_t>(blob[at + 1]) << 8 |
                               static_cast<std::uint32_t>(blob[at + 2]) << 16 | static_cast<std::uint32_t>(blob[at + 3]) << 24;
    values.push_back(std::bit_cast<float>(bits));
  }
  return values;
}

// For {3, 4} and {4, 3} the dot product is 24 and both squared norms are 25, so the result is 24 /
// (5 * 5) = 0.96. Empty inputs or inputs of different lengths score 0.
float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // A zero vector has no direction, and dividing by its norm would give NaN.
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

namespace {

// COUNT(*) gives one row even when nothing matches, so an absent sample reads as 0 and not as a
// failed fetch.
database::DbResult<std::int64_t> count_samples(database::Pool& pool, std::string_view speaker_id, std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_one<std::int64_t>("SELECT COUNT(*) AS n FROM speaker_embeddings WHERE speaker_id = ? AND meeting_id = ?",
                                          {speaker_id, meeting_id}, [](const database::Row& row) { return row.integer("n"); });
}

}  // namespace

// False means that this speaker has no sample from the meeting and nothing was recomputed; a
// database failure is reported as an error and not as false.
std::expected<bool, std::string> activate_stored_sample(database::Pool& pool, std::string_view speaker_id, std::string_view meeting_id) {
  auto count = count_samples(pool, speaker_id, meeting_id);
  if (!count) return std::unexpected("Failed to check existing embedding sample: " + count.error().display());
  if (*count == 0) return false;
  // The meeting only decides whether this runs; the recomputation itself is asked for the speaker
  // alone.
  if (auto recomputed = database::repositories::speaker::SpeakersRepository::recompute_centroid(pool, speaker_id); !recomputed) {
    return std::unexpected("Failed to activate the voice print: " + recomputed.error().display());
  }
  return true;
}

}  // namespace brisel_core::engines::voiceprint
