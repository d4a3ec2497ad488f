// The library work of speaker separation on a meeting's audio: sherpa-onnx's separation into
// segments, and one voice embedding per cluster with enough speech (or one for a stretch of a
// named speaker's voice). The speaker program (brisel-speaker-trial, speaker_program.h) does it in
// a child with the audio it is handed, so that nothing a model makes the library do on a meeting's
// audio reaches the program; the program checks what comes back (the application's
// diarization/speaker_child.h). Tests run the same steps in their own process on scripted engines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/diarization.h"
#include "engines/voiceprint.h"

namespace brisel_core::engines::speaker_work {

using diarization::ClusterEmbeddings;
using diarization::Segment;

inline constexpr std::uint32_t kSampleRate = 16000;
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

using DiarizerMaker = std::function<std::expected<std::unique_ptr<Diarizer>, std::string>()>;
using ExtractorMaker = std::function<std::expected<std::unique_ptr<voiceprint::extractor::Extractor>, std::string>()>;

// Which of the two models a step found at fault.
enum class Model { Segmentation, Embedding };
std::string_view model_word(Model model);  // "segmentation", "embedding"

// Why the work gave no answer.
struct WorkError {
  enum class Kind {
    NotSetUp,  // the separation could not be made; `model` names the file at fault when one is
    NoResult,  // the separation gave no result
    Refused,   // `model` broke the contract its trial proved (an output of another shape)
  };
  Kind kind = Kind::NoResult;
  std::optional<Model> model{};
  std::string reason{};
};

// What a separation hands back: the segments sorted by start, and the embedding of each cluster
// with kMinEmbeddingSeconds of speech or more (none of them without an extractor).
struct Separated {
  std::vector<Segment> segments;
  ClusterEmbeddings embeddings;
};

// Told each step as it begins ("separation", "embeddings", ...), so that an end is known to have
// come in it.
using PhaseSink = std::function<void(std::string_view)>;

// The embedding of each cluster's speech: its segments' samples (a segment cut at the end of the
// recording, one at or past it adding nothing) concatenated in segment order, when they hold at
// least kMinEmbeddingSeconds, through compute_embedding_chunked.
ClusterEmbeddings embed_clusters(voiceprint::extractor::Extractor& extractor, std::span<const float> samples, std::span<const Segment> segments);

// The separation, then the clusters' embeddings. An extractor that cannot be made leaves the
// clusters without embeddings (`no_extractor` is told why). An output of the extractor that
// breaks the model's contract (voiceprint::extractor::OutputRefused) refuses the embedding model.
std::expected<Separated, WorkError> separate(std::span<const float> samples, const DiarizerMaker& make_diarizer, const ExtractorMaker& make_extractor,
                                             const PhaseSink& phase = {}, const std::function<void(const std::string&)>& no_extractor = {});

// One embedding of all of `samples` (a named speaker's voice), none when the audio gives none.
std::expected<std::optional<voiceprint::Embedding>, WorkError> embed(std::span<const float> samples, const ExtractorMaker& make_extractor,
                                                                     const PhaseSink& phase = {});

// sherpa-onnx's separation over both model files (clustering at kClusteringThreshold with no
// fixed count, keeping speech of kMinDurationOn and gaps of kMinDurationOff at least), and its
// extractor of `width` values.
DiarizerMaker sherpa_diarizer(std::string segmentation_model, std::string embedding_model);
ExtractorMaker sherpa_extractor(std::string embedding_model, std::size_t width);

// Once sherpa-onnx could not set up the separation: which file it cannot load (each is looked at
// alone: the metadata checks, then the extractor), none when the library itself is missing.
std::optional<Model> unloadable_model(const std::string& segmentation_model, const std::string& embedding_model, std::size_t width);

// After the library ended a child in the separation itself, where either model may have led it
// astray: the model whose graph, run alone through ONNX Runtime on this recording as the library
// cuts it, breaks what its metadata states (the segmentation model's scores, window by window;
// the embedding model's width, for every length one window's speech can have), and why. None
// when neither shows a fault on its own.
std::optional<WorkError> find_fault(std::span<const float> samples, const std::string& segmentation_model, const std::string& embedding_model,
                                    std::size_t width);

// --- The answer a child writes, one line each, and how it is read ---
//   phase <step>
//   segment <start> <end> <cluster>
//   embedding <cluster> <value>...
//   voice <value>...                 (the embed mode's embedding; "voice" alone: none)
//   done <segments> <embeddings>     (the counts, so that a cut answer is told from a whole one)
//   refused segmentation|embedding <reason>
//   not-set-up [segmentation|embedding] <reason>
//   no-result [<reason>]
// Numbers are written so that they read back to the same float.

struct Answer {
  std::string last_phase;
  std::vector<Segment> segments;
  std::vector<std::pair<std::int32_t, voiceprint::Embedding>> embeddings;
  std::optional<voiceprint::Embedding> voice;
  bool voice_given = false;
  bool done = false;            // "done" or "voice" came, with counts that match
  std::optional<WorkError> error;  // "refused", "not-set-up" or "no-result" came
  std::string unfit;            // why a line could not be read; empty when all could
};
Answer read_answer(std::string_view text);

std::string phase_line(std::string_view step);
std::string separated_lines(const Separated& separated);
std::string voice_line(const std::optional<voiceprint::Embedding>& voice);
std::string error_line(const WorkError& error);

}  // namespace brisel_core::engines::speaker_work
