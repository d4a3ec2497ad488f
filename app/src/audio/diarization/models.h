// The two models speaker separation needs, which do not ship with the program: the pyannote
// segmentation model (unpacked from a .tar.bz2 archive) and the NeMo TitaNet-small embedding
// model. They live in <app data>/models/diarization and are fetched from the sherpa-onnx release
// page when missing.
//
// What must stay true: a model file exists only whole, and is handed on only once it passed its
// trial (speaker_trial.h) and is not refused (model_refusals.h), open, so that what a child then
// loads is what was proven. Each file is fetched by one caller at a time (a second one waits,
// then finds it present); downloads land in a partial file renamed into place, and the archive is
// unpacked into a folder of its own whose model is then moved into place. The presence test, the
// refusals and the trial run under the same per-file locks, so nobody sees a half-made or untried
// file.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/diarization/model_file.h"
#include "audio/diarization/speaker_trial.h"
#include "engines/speaker_work.h"
#include "http/http_client.h"

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::audio::diarization {

// The log target of every file of the module.
inline constexpr char kTarget[] = "app_lib::audio::diarization";

// The application's: true once both models were found or fetched in its models folder; never set
// back.
std::atomic<bool>& models_ready(shell::AppHandle& app);

// The meeting id of the progress events a prefetch emits.
inline constexpr std::string_view kPrefetchId = "__prefetch__";

// The settings key (app_settings) of the release host: scheme and host name, no path.
inline constexpr const char* kReleaseHostSetting = "diarization.release_host";
// The environment variable that names the release host when the setting is not there.
inline constexpr const char* kReleaseHostVariable = "BRISEL_DIARIZATION_RELEASE_HOST";
inline constexpr std::string_view kDefaultReleaseHost = "https://github.com";

inline constexpr std::string_view kSegmentationArchivePath =
    "/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
inline constexpr std::string_view kEmbeddingModelPath =
    "/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/nemo_en_titanet_small.onnx";
// The archive's top-level folder, which holds "model.onnx".
inline constexpr std::string_view kSegmentationFolder = "sherpa-onnx-pyannote-segmentation-3-0";
inline constexpr std::string_view kEmbeddingModelFile = "nemo_en_titanet_small.onnx";

// How the model files are fetched: a connection that cannot be made within 30 s, a transfer that
// brings no byte for 60 s, a host that sends no final answer within 30 s or less than 64 KiB of
// the file in any 60 s, and a download that takes more than 10 minutes, each fail the download
// (and the separation waiting on it).
brisel_core::http::ClientOptions model_download_options();

// <app data>/models/diarization, made with its parents. Errors: "Failed to resolve app data dir:
// {}", or the system's reason the folder cannot be made.
std::expected<std::filesystem::path, std::string> diarization_models_dir(shell::AppHandle& app);

// Who a fetch is for: the program on its own (the launch, a saved meeting, a restart, a voice
// enrolment), or a separation the user started, which also fetches from a host whose file was
// refused before.
enum class Asker { Program, User };

// Both models, open, fetching whichever is missing first, and the pair proven by `trial` (none: no
// trial, for engines that load no file); emits "diarization-progress" (stage "downloading_models",
// `meeting_id`) at 0 before the segmentation archive and at 10 before the embedding model. A model
// the trial refuses is refused by its digest and removed, so that the next call fetches it again,
// and named in the error ("The speaker {embedding|segmentation} model {path} was refused: {why}.
// It was removed; the next separation fetches it again."). A file refused before is removed
// again, and a host whose fetch brought one is not fetched from for that model again unless the
// user asks. Sets models_ready on success. Blocks; for the blocking pool.
// A cancelled `cancel` (the separation's meeting erased or deleted) ends a fetch within moments.
std::expected<ModelPaths, std::string> ensure_diarization_models(shell::AppHandle& app, std::string_view meeting_id,
                                                                 const brisel_core::http::ClientOptions& http = model_download_options(),
                                                                 const SpeakerTrial& trial = speaker_model_trial(), Asker asker = Asker::Program,
                                                                 const brisel_core::sync::CancelToken* cancel = nullptr);

// ensure_diarization_models for kPrefetchId, the models proven by the separation engines' trial
// (job_seams()), with the outcome only logged; the application's end gives it up. Never fails;
// blocks.
void prefetch_diarization_models(shell::AppHandle& app);

// Refuses a model a separation's child found at fault (model_refusals.h), under the lock its
// fetch takes: its digest is kept as refused and the file removed, so that the next
// ensure_diarization_models fetches it again. The error a separation gives for it.
std::string refuse_model(const ModelPaths& models, brisel_core::engines::speaker_work::Model model, const std::string& why);

// The largest body each download takes: several times the published file, so that a host that
// sends no length (or a false one) cannot fill the disk with what is not the model.
inline constexpr std::uint64_t kSegmentationArchiveMaxBytes = 64ull << 20;
inline constexpr std::uint64_t kEmbeddingModelMaxBytes = 256ull << 20;
// What unpacking the archive may take: its model (about 6 MB published), all its entries
// together (written or passed over), and their number (about a dozen published). Past any of
// them the unpacking stops and what it wrote goes.
inline constexpr std::uint64_t kSegmentationModelMaxBytes = 64ull << 20;
inline constexpr std::uint64_t kSegmentationArchiveMaxUnpackedBytes = 256ull << 20;
inline constexpr std::uint64_t kSegmentationArchiveMaxEntries = 256;

// GETs `url` into `destination` through a partial file beside it (its last extension replaced by
// "part"), renamed into place once whole. A status other than 2xx is an error, and so is an empty
// body or one announced or grown past `max_bytes` (nothing past it is written), and a host that
// does not send it within the time bounds of `http` ("The model host did not send {url} in time
// ({why})"), or a download `cancel` ended; nothing reaches `destination` unless the download completed.
std::expected<void, std::string> download_file(const std::string& url, const std::filesystem::path& destination, std::uint64_t max_bytes,
                                               const brisel_core::http::ClientOptions& http = model_download_options(),
                                               const brisel_core::sync::CancelToken* cancel = nullptr);

// Held while a child does a meeting's library work with the models (a separation, an enrolment's
// embedding): the models folder's ".loading" file names, one per line, the meetings whose work is
// in a child now. The library never runs in this process, so a marker left at the next start
// accuses no model: the previous run ended (a quit, a kill, a crash) while the work was under way,
// and those separations are resumed as any cut off. Several may be held at once; the file goes
// when the last one does.
class LoadingMarker {
 public:
  LoadingMarker(std::filesystem::path folder, std::string meeting_id);
  ~LoadingMarker();
  LoadingMarker(const LoadingMarker&) = delete;
  LoadingMarker& operator=(const LoadingMarker&) = delete;

 private:
  std::filesystem::path folder_;
  std::string meeting_id_;
};

// The meetings whose work was in a child when the previous run ended (none when it ended
// elsewhere); the marker is removed.
std::vector<std::string> take_loading_marker(const std::filesystem::path& folder);

}  // namespace app_lib::audio::diarization
