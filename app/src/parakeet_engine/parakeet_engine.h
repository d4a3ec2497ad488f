// The holder of the Parakeet speech models: the catalogue and its scan of the models folder, one
// loaded model at a time, recognition with it, and deletion of a model's folder.
//
// Lock order, never taken the other way round:
//   load_lock -> model -> current_model   (the last two never held together)
//   active_downloads -> available_models
// A transcription holds `model` for writing from start to end, so transcriptions run one after
// another and loading, unloading and is_model_loaded wait for the running one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engines/parakeet/error.h"
#include "engines/parakeet/model.h"
#include "parakeet_engine/catalogue.h"
#include "sync/cancel_token.h"
#include "sync/clock.h"
#include "whisper_engine/download_types.h"
#include "whisper/confidence.h"

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::parakeet_engine::parakeet_engine {

struct ScoredText {
  std::string text;
  std::optional<brisel_core::whisper::confidence::LineConfidence> confidence{};
};

// One running download, shared by the registry and the download task. Compared by identity: a
// download only ever changes what is still its own entry.
struct ActiveDownload {
  brisel_core::sync::CancelToken cancel_token;
  // Set once the download has finished with any outcome and its registry entry and status are
  // settled; closed unset when the task ends without getting there.
  whisper_engine::whisper_engine::CompletionSignal completion;
};

// A failed download: `cancelled` (a cancel, "Download cancelled by user") or a failure's message.
using whisper_engine::whisper_engine::CancelDownloadOutcome;
using whisper_engine::whisper_engine::DownloadError;

// One progress report of a download.
struct DownloadProgress {
  std::uint64_t downloaded_bytes = 0;  // complete files, the kept part of resumed ones, bytes received
  std::uint64_t total_bytes = 0;       // the catalogue sizes of all the model's files
  double downloaded_mb = 0;
  double total_mb = 0;
  double speed_mbps = 0;  // MiB per second since the previous report
  std::uint8_t progress = 0;  // whole percent; 100 only in the final report
  bool operator==(const DownloadProgress&) const = default;
};

// Called on the download's thread, never under a lock of the engine.
using ProgressCallback = std::function<void(const DownloadProgress&)>;

// The limits of each file request. Inside libcurl they run in real time; tests shorten them.
struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds no_data_timeout{30'000};
  std::chrono::milliseconds total_timeout{3'600'000};
};

// Constructor seams; the defaults are the real ones.
// Opens a model folder once, as loading would, and closes it again. The default opens it with
// ONNX Runtime; a test of the transfer alone, whose files are not graphs, may answer success.
using OpenModel = std::function<std::expected<void, brisel_core::engines::parakeet::model::ParakeetError>(
    const std::filesystem::path& folder, bool quantized)>;
std::expected<void, brisel_core::engines::parakeet::model::ParakeetError> open_parakeet_model(const std::filesystem::path& folder,
                                                                                              bool quantized);
// Whether a folder's graphs have the inputs and outputs recognition uses; the reason when not. The
// default reads the files' declarations; a test whose files are not graphs may answer success.
using CheckGraphs = std::function<std::expected<void, std::string>(const std::filesystem::path& folder, bool quantized)>;

// The file a model folder holds when its files have their sizes but did not open after their
// download; it holds the reason. The folder then reads as corrupted until it is deleted or
// downloaded again.
inline constexpr const char* kRefusedMarker = ".open-failed";

struct EngineOptions {
  std::vector<ModelSpec> catalogue = parakeet_engine::catalogue();
  // Run after a download, before the model is called available: the exact file sizes do not tell
  // a model from other bytes of the same length.
  OpenModel open_model = open_parakeet_model;
  // Run by every scan and before the open after a download: whole files of another graph read as
  // corrupted, not available.
  CheckGraphs check_graphs = brisel_core::engines::parakeet::model::check_graphs;
  // Runs after each scan of the model folders, before the scan's result is checked against the
  // download registry.
  std::function<void()> after_folder_scan{};
  // Paces progress reports and times the cancel wait.
  std::shared_ptr<brisel_core::sync::Clock> clock = brisel_core::sync::system_clock();
  DownloadLimits download_limits{};
};

// Every member is safe from any thread; the slow ones block the calling thread.
class ParakeetEngine {
 public:
  virtual ~ParakeetEngine() = default;

  // A new engine over base/"parakeet", or, without a base, "<user data folder>/Brisel/models/
  // parakeet"; creates that folder with its parents. Scans nothing.
  static std::expected<std::shared_ptr<ParakeetEngine>, std::string> new_with_models_dir(std::optional<std::filesystem::path> base,
                                                                                         EngineOptions options = {});
  // See validate_model_directory in catalogue.h.
  static std::expected<void, std::string> validate_model_directory(const std::filesystem::path& folder,
                                                                   std::span<const ArtifactSpec> artifacts) {
    return parakeet_engine::validate_model_directory(folder, artifacts);
  }

  virtual const std::filesystem::path& models_dir() const = 0;

  // --- catalogue ---
  // Every catalogue model with the status of its folder (Downloading while a download runs),
  // in catalogue order; replaces the model table. Folder problems become statuses.
  virtual std::expected<std::vector<ModelInfo>, std::string> discover_models() = 0;
  // Deletes the folder of an Available or Corrupted model of the table and marks it Missing.
  virtual std::expected<std::string, std::string> delete_model(const std::string& name) = 0;

  // --- loading ---
  virtual bool is_model_loaded() = 0;
  virtual std::optional<std::string> get_current_model() = 0;
  // Loads a model the table lists as Available, replacing the loaded one; loading the loaded
  // model again changes nothing. A failed load leaves no model loaded.
  virtual std::expected<void, std::string> load_model(const std::string& name) = 0;
  // Whether a model was loaded and has been dropped.
  virtual bool unload_model() = 0;

  // --- recognition (16 kHz mono) ---
  // "No Parakeet model loaded. Please load a model first." without a model.
  virtual std::expected<ScoredText, std::string> transcribe_audio_scored(std::vector<float> audio) = 0;
  // The text of transcribe_audio_scored.
  std::expected<std::string, std::string> transcribe_audio(std::vector<float> audio) {
    auto scored = transcribe_audio_scored(std::move(audio));
    if (!scored) return std::unexpected(scored.error());
    return std::move(scored->text);
  }

  // --- downloads ---
  // Fetches the files of a model of the table into its folder, resuming shorter files and
  // skipping complete ones, and marks it Available once every file has exactly its size; Missing
  // after a failure or cancel, whose files stay for the next attempt. `base_url` replaces the
  // catalogue row's source when given. Blocks until the download ends.
  virtual std::expected<void, DownloadError> download_model_detailed(const std::string& name, ProgressCallback progress,
                                                                     std::optional<std::string> base_url = std::nullopt) = 0;
  // The same for an explicit folder, source and file list.
  virtual std::expected<void, DownloadError> download_model_detailed_from_source(const std::string& name, const std::filesystem::path& folder,
                                                                                 const std::string& base_url,
                                                                                 std::vector<ArtifactSpec> artifacts,
                                                                                 ProgressCallback progress) = 0;
  // Cancels the running download of `name` and waits up to `timeout` for it to settle: Cancelled
  // (also when none runs), Pending when the wait ran out, or "Download worker ended before
  // completing cancellation cleanup".
  virtual std::expected<CancelDownloadOutcome, std::string> cancel_download_with_timeout(const std::string& name,
                                                                                        std::chrono::milliseconds timeout) = 0;

  // Registers a download of `name`: "Download already in progress for model: <name>" while one is
  // registered. Discovery reports a registered model as Downloading.
  virtual std::expected<std::shared_ptr<ActiveDownload>, std::string> reserve_active_download(const std::string& name) = 0;
  // Removes `owner` from the registry when it is still the entry of `name`.
  virtual void release_active_download(const std::string& name, const std::shared_ptr<ActiveDownload>& owner) = 0;
};

// The application's engine: empty until parakeet_init fills it, then never emptied. Users hold the
// mutex only to copy the reference out.
struct EngineSlot {
  std::mutex mutex;
  std::shared_ptr<ParakeetEngine> engine;

  std::shared_ptr<ParakeetEngine> get() {
    std::lock_guard lock(mutex);
    return engine;
  }
  void set(std::shared_ptr<ParakeetEngine> e) {
    std::lock_guard lock(mutex);
    engine = std::move(e);
  }
};
EngineSlot& engine_slot(shell::AppHandle& app);

}  // namespace app_lib::parakeet_engine::parakeet_engine
