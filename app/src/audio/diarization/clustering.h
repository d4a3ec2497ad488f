// The audio steps of speaker separation: a file turned into 16 kHz samples, the user's own speech
// on the microphone track, and the offline clustering of a whole recording into speakers with one
// voice embedding per speaker. Each blocks its caller; the job runs them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/diarization/speaker_trial.h"
#include "audio/transcription/vad.h"
#include "engines/diarization.h"
#include "engines/voiceprint.h"

namespace app_lib::audio::diarization {

using brisel_core::engines::diarization::ClusterEmbeddings;
using brisel_core::engines::diarization::Segment;

inline constexpr std::uint32_t kSampleRate = 16000;
// The detector's redemption time on the microphone track.
inline constexpr std::uint32_t kVadRedemptionMs = 400;
// A cluster needs this much speech for an embedding.
inline constexpr float kMinEmbeddingSeconds = 1.5f;
// How the offline separation is set up: the threshold decides the number of speakers.
inline constexpr float kClusteringThreshold = 0.5f;
inline constexpr float kMinDurationOn = 0.3f;
inline constexpr float kMinDurationOff = 0.5f;

// The offline speaker separation over a whole recording: sherpa-onnx's, or a scripted one in tests.
class Diarizer {
 public:
  virtual ~Diarizer() = default;
  // The segments found in 16 kHz mono samples, sorted by start, with the speaker index as the
  // cluster; none when the separation gives no result.
  virtual std::optional<std::vector<Segment>> process(std::span<const float> samples) = 0;
};

// How run_offline_clustering makes its two engines from the model paths. Each may fail with a
// reason; the caller decides what the failure means.
struct ClusteringEngines {
  std::function<std::expected<std::unique_ptr<Diarizer>, std::string>(const std::string& segmentation_model,
                                                                      const std::string& embedding_model)>
      make_diarizer;
  // `width`: the values per embedding the model's graph gives, as its trial measured them.
  std::function<std::expected<std::unique_ptr<brisel_core::engines::voiceprint::extractor::Extractor>, std::string>(
      const std::string& embedding_model, std::size_t width)>
      make_extractor;
  // Once the separation could not be set up: which of the two model files the engines cannot
  // load. None when that cannot be told, or the failure is not a model's (no engine library).
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& segmentation_model,
                                                     const std::filesystem::path& embedding_model, std::size_t width)>
      refused_model{};
  // What proves a pair of models before these engines load them; none for engines that load no
  // file (tests' scripted ones).
  SpeakerTrial trial{};
};

// sherpa-onnx's separation (pyannote segmentation, the embedding model, clustering at
// kClusteringThreshold with no fixed count) and extractor, one thread on "cpu" each, with the
// trial that proves new models in a child first.
ClusteringEngines sherpa_engines();

struct ClusteringResult {
  std::vector<Segment> segments;
  ClusterEmbeddings embeddings;
};

// The file's audio as mono 16 kHz samples. The decoder's and converter's errors come back as
// they are.
std::expected<std::vector<float>, std::string> decode_to_16k_samples(const std::filesystem::path& path);

// Every stretch of speech the detector finds in the microphone's 16 kHz samples, as the user's
// own segments (cluster -1), in time order. The detector's error comes back as it is.
std::expected<std::vector<Segment>, std::string> me_segments_from_vad(std::vector<float> samples,
                                                                      const vad::SpeechDetectorFactory& make_detector =
                                                                          vad::silero_detector_factory());

// Separates the speakers of a whole recording: the segments sorted by start, one embedding per
// cluster with at least kMinEmbeddingSeconds of speech (`embedding_width` values each, as the
// model's trial measured), and alike clusters merged. Without an extractor the clusters come back
// without embeddings, unmerged. The loading marker is held for the meeting from the first call into
// the engines to the last. A model file the engines cannot load is removed (the next
// ensure_diarization_models fetches it again) and named in the error.
std::expected<ClusteringResult, std::string> run_offline_clustering(std::vector<float> samples, const std::filesystem::path& segmentation_model,
                                                                    const std::filesystem::path& embedding_model, std::size_t embedding_width,
                                                                    std::string_view meeting_id,
                                                                    const ClusteringEngines& engines = sherpa_engines());

}  // namespace app_lib::audio::diarization
