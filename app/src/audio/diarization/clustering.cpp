#include "audio/diarization/clustering.h"

#include <cmath>
#include <map>
#include <utility>

#include "audio/common.h"
#include "audio/codec/decoder.h"
#include "audio/diarization/models.h"
#include "context/build_settings.h"
#include "engines/sherpa_onnx_api.h"
#include "engines/sherpa_separation.h"
#include "engines/speaker_model_check.h"
#include "log/log.h"
#include "text/unicode.h"

namespace app_lib::audio::diarization {

namespace fs = std::filesystem;
namespace so = brisel_core::engines::sherpa_onnx;
namespace voiceprint = brisel_core::engines::voiceprint;
namespace speaker_model_check = brisel_core::engines::speaker_model_check;

namespace {

// Runs `work`, turning an exception into "<what> task panicked: <reason>", the way a worker that
// died is reported.
template <typename T, typename Work>
std::expected<T, std::string> guarded(std::string_view what, Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(what) + " task panicked: " + e.what());
  } catch (...) {
    return std::unexpected(std::string(what) + " task panicked: unknown failure");
  }
}

// sherpa-onnx's offline speaker separation.
class SherpaDiarizer final : public Diarizer {
 public:
  explicit SherpaDiarizer(std::unique_ptr<brisel_core::engines::sherpa_separation::Separation> separation) : separation_(std::move(separation)) {}
  std::optional<std::vector<Segment>> process(std::span<const float> samples) override { return separation_->process(samples); }

 private:
  std::unique_ptr<brisel_core::engines::sherpa_separation::Separation> separation_;
};

std::expected<std::unique_ptr<Diarizer>, std::string> make_sherpa_diarizer(const std::string& segmentation_model,
                                                                           const std::string& embedding_model) {
  auto separation = brisel_core::engines::sherpa_separation::Separation::create(
      segmentation_model, embedding_model,
      {.threshold = kClusteringThreshold, .min_duration_on = kMinDurationOn, .min_duration_off = kMinDurationOff});
  if (!separation) return std::unexpected(separation.error());
  return std::make_unique<SherpaDiarizer>(std::move(*separation));
}

// Sample index of a time: in 64 bits, cut to a whole number (negative or not a number gives 0),
// capped at `n`.
std::size_t sample_at(float seconds, std::size_t n) {
  const double at = static_cast<double>(seconds) * kSampleRate;
  if (!(at > 0.0)) return 0;
  if (at >= static_cast<double>(n)) return n;
  return static_cast<std::size_t>(at);
}

// The audio of each cluster as half-open sample ranges, in segment order; segments that hold no
// audio (at or past the end, or empty) add nothing.
std::map<std::int32_t, std::vector<std::pair<std::size_t, std::size_t>>> cluster_spans(std::span<const Segment> segments, std::size_t n) {
  std::map<std::int32_t, std::vector<std::pair<std::size_t, std::size_t>>> spans;
  for (const auto& segment : segments) {
    const std::size_t first = sample_at(segment.start, n), end = sample_at(segment.end, n);
    if (first < end) spans[segment.cluster].emplace_back(first, end);
  }
  return spans;
}

ClusterEmbeddings embed_clusters(voiceprint::extractor::Extractor& extractor, std::span<const float> samples,
                                 std::span<const Segment> segments) {
  ClusterEmbeddings embeddings;
  for (const auto& [cluster, spans] : cluster_spans(segments, samples.size())) {
    std::size_t total = 0;
    for (const auto& [first, end] : spans) total += end - first;
    if (static_cast<float>(total) / static_cast<float>(kSampleRate) < kMinEmbeddingSeconds) continue;
    std::vector<float> buffer;
    buffer.reserve(total);
    for (const auto& [first, end] : spans) buffer.insert(buffer.end(), samples.begin() + first, samples.begin() + end);
    if (auto embedding = voiceprint::extractor::compute_embedding_chunked(extractor, kSampleRate, buffer)) {
      embeddings.emplace(cluster, std::move(*embedding));
    }
  }
  return embeddings;
}

}  // namespace

ClusteringEngines sherpa_engines() {
  ClusteringEngines engines;
  engines.make_diarizer = make_sherpa_diarizer;
  engines.make_extractor = [](const std::string& embedding_model, std::size_t width) {
    return voiceprint::extractor::create(voiceprint::extractor::Settings{.model = embedding_model, .width = width});
  };
  // The separation loads both models and says only that it could not; the checks and the
  // extractor look at one model each. With the library there, whichever of the two the extractor
  // does not refuse is the segmentation model's fault.
  engines.refused_model = [](const fs::path& segmentation_model, const fs::path& embedding_model, std::size_t width) -> std::optional<fs::path> {
    if (!so::shared_api()) return std::nullopt;
    if (!speaker_model_check::check_embedding_model(embedding_model)) return embedding_model;
    if (!speaker_model_check::check_segmentation_model(segmentation_model)) return segmentation_model;
    if (!voiceprint::extractor::create(voiceprint::extractor::Settings{.model = embedding_model, .width = width})) return embedding_model;
    return segmentation_model;
  };
  // A program built to take its settings from the environment (the end-to-end tests') can be
  // told to load models untried, to show what the loading marker alone does.
  if (context::build_settings::setting("", "BRISEL_SPEAKER_TRIAL") != "off") engines.trial = speaker_model_trial();
  return engines;
}

std::expected<std::vector<float>, std::string> decode_to_16k_samples(const fs::path& path) {
  // Converted as it decodes: the recording is never held whole at its own rate.
  auto decoded = guarded<decoder::WhisperAudio>("Decode", [&] { return decoder::decode_audio_file_to_whisper_format(path); });
  if (!decoded) return std::unexpected(decoded.error());
  return std::move(decoded->samples);
}

std::expected<std::vector<Segment>, std::string> me_segments_from_vad(std::vector<float> samples, const vad::SpeechDetectorFactory& make_detector) {
  return guarded<std::vector<Segment>>("Me-channel VAD", [&]() -> std::expected<std::vector<Segment>, std::string> {
    auto speech = vad::speech_chunks(samples, kVadRedemptionMs, nullptr, make_detector);
    if (!speech) return std::unexpected(speech.error());
    return common::me_segments_from_vad(std::move(*speech));
  });
}

std::expected<ClusteringResult, std::string> run_offline_clustering(std::vector<float> samples, const fs::path& segmentation_model,
                                                                    const fs::path& embedding_model, std::size_t embedding_width,
                                                                    std::string_view meeting_id, const ClusteringEngines& engines) {
  const std::string segmentation_text = brisel_core::text::replace_invalid_utf8(segmentation_model.string());
  const std::string embedding_text = brisel_core::text::replace_invalid_utf8(embedding_model.string());
  // The library reads the models' values in the separation and each embedding as much as in the
  // load: a model that ends the process anywhere in here leaves the marker for the next start.
  LoadingMarker loading(embedding_model.parent_path(), std::string(meeting_id));
  return guarded<ClusteringResult>("Diarization", [&]() -> std::expected<ClusteringResult, std::string> {
    std::vector<Segment> segments;
    {
      auto diarizer = engines.make_diarizer(segmentation_text, embedding_text);
      if (!diarizer) {
        brisel_core::log::debug(kTarget, "Speaker separation could not be set up: {}", diarizer.error());
        const std::string failure = fmt::format("Failed to initialize offline speaker diarization for meeting {}", meeting_id);
        const auto refused = [&]() -> std::optional<fs::path> {
          if (!engines.refused_model) return std::nullopt;
          return engines.refused_model(segmentation_model, embedding_model, embedding_width);
        }();
        if (!refused) return std::unexpected(failure);
        discard_model(*refused);
        return std::unexpected(fmt::format("{}: the speaker {} model {} could not be loaded; it was removed and the next run fetches it again",
                                           failure, *refused == embedding_model ? "embedding" : "segmentation",
                                           brisel_core::text::replace_invalid_utf8(refused->string())));
      }
      auto found = (*diarizer)->process(samples);
      if (!found) return std::unexpected(fmt::format("Diarization failed to process audio for meeting {}", meeting_id));
      segments = std::move(*found);
    }

    ClusterEmbeddings embeddings;
    auto extractor = engines.make_extractor(embedding_text, embedding_width);
    if (extractor) {
      embeddings = embed_clusters(**extractor, samples, segments);
    } else {
      brisel_core::log::warn(kTarget, "Failed to initialize speaker embedding extractor for voice matching on meeting {}", meeting_id);
      brisel_core::log::debug(kTarget, "The extractor could not be made: {}", extractor.error());
    }
    auto [merged, kept] = brisel_core::engines::diarization::merge_similar_clusters(std::move(segments), std::move(embeddings));
    return ClusteringResult{std::move(merged), std::move(kept)};
  });
}

}  // namespace app_lib::audio::diarization
