// The audio steps of speaker separation: a file turned into 16 kHz samples, the user's own speech
// on the microphone track, the offline clustering of a whole recording into speakers with one
// voice embedding per speaker, and the embedding of a named speaker's voice. Each blocks its
// caller; the job runs them on the blocking pool.
//
// What must stay true: the speaker models are run only in a child (speaker_child.h), with the
// meeting's audio, under bounds that grow with its length; what the child hands back is checked
// against the shapes the program expects before anything here uses it. A child that dies, is
// ended or passes a bound fails that work with the reason; it never ends the program.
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

#include "audio/diarization/model_file.h"
#include "audio/diarization/speaker_child.h"
#include "audio/diarization/speaker_trial.h"
#include "audio/transcription/vad.h"
#include "engines/diarization.h"
#include "engines/speaker_work.h"
#include "engines/voiceprint.h"

namespace brisel_core::sync {
class CancelToken;
}

namespace app_lib::audio::diarization {

using brisel_core::engines::diarization::ClusterEmbeddings;
using brisel_core::engines::diarization::Segment;
using brisel_core::engines::speaker_work::Diarizer;
using brisel_core::engines::speaker_work::kClusteringThreshold;
using brisel_core::engines::speaker_work::kMinDurationOff;
using brisel_core::engines::speaker_work::kMinDurationOn;
using brisel_core::engines::speaker_work::kMinEmbeddingSeconds;

inline constexpr std::uint32_t kSampleRate = 16000;
// The detector's redemption time on the microphone track.
inline constexpr std::uint32_t kVadRedemptionMs = 400;

// Where run_offline_clustering and embed_speech do the models' work: in the speaker program's
// child (sherpa_engines), or, for tests, in this process on scripted engines made from the model
// paths (each may fail with a reason).
struct ClusteringEngines {
  std::function<std::expected<std::unique_ptr<Diarizer>, std::string>(const std::string& segmentation_model,
                                                                      const std::string& embedding_model)>
      make_diarizer;
  // `width`: the values per embedding the model's graph gives, as its trial measured them.
  std::function<std::expected<std::unique_ptr<brisel_core::engines::voiceprint::extractor::Extractor>, std::string>(
      const std::string& embedding_model, std::size_t width)>
      make_extractor;
  // The child's bounds for one second of audio and the fixed part (speaker_child::work_limits);
  // when set, the work runs in the child and the makers above are not used.
  std::optional<speaker_child::Limits> child{};
  // What proves a pair of models before these engines use them; none for engines that load no
  // file (tests' scripted ones).
  SpeakerTrial trial{};
};

// sherpa-onnx's separation (pyannote segmentation, the embedding model, clustering at
// kClusteringThreshold with no fixed count) and extractor, one thread on "cpu" each, in the
// speaker program's child, with the trial that proves new models in a child first.
ClusteringEngines sherpa_engines();

struct ClusteringResult {
  std::vector<Segment> segments;
  ClusterEmbeddings embeddings;
};

// Why a clustering gave no result. `library` when the separation itself found nothing or could
// not be set up with models that are not at fault (the two-channel job counts that as silence on
// the system track); otherwise a model was refused, or the child died, was ended or passed a
// bound, and the separation fails.
struct ClusteringError {
  std::string message;
  bool library = false;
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
// cluster with at least kMinEmbeddingSeconds of speech (`models.embedding_width` values each, as
// the model's trial measured), and alike clusters merged. Without an extractor the clusters come
// back without embeddings, unmerged. A model the work finds at fault (an output of another shape
// than its trial's, or the library ending the child on its account) is refused by its digest and
// removed (refuse_model), and named in the error. A cancelled `cancel` (the meeting's erasure or
// deletion) ends the child within moments and fails the work.
std::expected<ClusteringResult, ClusteringError> run_offline_clustering(std::vector<float> samples, const ModelPaths& models, std::string_view meeting_id,
                                                                        const ClusteringEngines& engines = sherpa_engines(),
                                                                        const brisel_core::sync::CancelToken* cancel = nullptr);

// The embedding of a named speaker's speech (voice enrolment), through the same engines; none
// when the audio gives none. Errors as run_offline_clustering's.
std::expected<std::optional<brisel_core::engines::voiceprint::Embedding>, std::string> embed_speech(std::vector<float> speech, const ModelPaths& models,
                                                                                                    std::string_view meeting_id,
                                                                                                    const ClusteringEngines& engines,
                                                                                                    const brisel_core::sync::CancelToken* cancel = nullptr);

}  // namespace app_lib::audio::diarization
