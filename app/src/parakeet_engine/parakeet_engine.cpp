/*
 * Keeps a table of the catalogue's speech models with what the disk says of each, and downloads,
 * deletes, loads and runs them. discover_models fills the table, and loading, deleting and the
 * catalogue download look names up there, so a scan has to come before them. A download reserves
 * its name in a registry, runs the transfer, then checks and opens the files before
 * finish_download publishes the new status. One model is held at a time: loads and unloads go one
 * after the other, and a transcription keeps the model locked until it is done.
 */
#include "parakeet_engine/parakeet_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engines/parakeet/model.h"
#include "parakeet_engine/downloads.h"
#include "log/log.h"
#include "platform/user_folders.h"
#include "shell/app_handle.h"
#include "sync/fair_shared_mutex.h"
#include "text/unicode.h"

namespace app_lib::parakeet_engine::parakeet_engine {

EngineSlot& engine_slot(shell::AppHandle& app) { return *app.state().get_or_make<EngineSlot>(); }

namespace {

namespace fs = std::filesystem;
using brisel_core::engines::parakeet::model::ParakeetModel;
using brisel_core::whisper::confidence::ScoredToken;

constexpr auto kTarget = "app_lib::parakeet_engine::parakeet_engine";
// Serves the log line alone, to turn a sample count into seconds: 48000 samples read as 3.0s.
constexpr double kSampleRate = 16000.0;

// Whether the file-system entry's metadata can be read (links followed): anything else, not
// only absence, counts as no entry.
bool metadata_readable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A value beside the lock that guards it. Nothing enforces the pairing: each user takes `mutex` by
// hand, shared to read and unique to change, before touching `value`.
template <typename T>
struct Guarded {
  mutable brisel_core::sync::FairSharedMutex mutex;
  T value{};
};

// What a folder's graph files are now: each file's name, size and modification time, in name
// order. A check of the graphs holds while this stays the same.
std::string graphs_signature(const fs::path& folder) {
  std::vector<std::string> entries;
  std::error_code ec;
  // The error code keeps a missing or unreadable folder from throwing; the signature then covers
  // just the entries read so far, possibly none.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat info {};
    // stat follows links, so replacing the file behind a link changes the signature too. A graph
    // that cannot be read is left out, which also makes the signature differ from the earlier one.
    if (it->path().extension() != ".onnx" || ::stat(it->path().c_str(), &info) != 0) continue;
    entries.push_back(it->path().filename().string() + "\n" + std::to_string(info.st_size) + "\n" + std::to_string(info.st_mtim.tv_sec) + "." +
                      std::to_string(info.st_mtim.tv_nsec));
  }
  // Directory order is not specified; without the sort the same files could give two different
  // signatures and be checked again for nothing.
  std::sort(entries.begin(), entries.end());
  std::string signature;
  for (const auto& entry : entries) signature += entry + "\n";
  return signature;
}

// The verdicts of the graph check by folder: a listing reads a folder's files again only once
// they have changed, so that graphs of hundreds of MB are not read at every listing.
class GraphVerdicts {
 public:
  // Answers from the stored verdict while the signature matches, else runs the check and stores
  // its result, failures included. The lock is not held during the slow check, so two callers may
  // check the same folder at once; the later one to finish overwrites the entry.
  std::expected<void, std::string> check(const CheckGraphs& check_graphs, const fs::path& folder, bool quantized) {
    // One folder can be judged both as int8 and as full precision, so the kind is part of the key:
    // the two verdicts never answer for each other.
    const std::string key = folder.string() + (quantized ? "\n8" : "\n32");
    // Taken before the check reads the files. If a file changes during the check, the verdict is
    // stored under the old signature and the next call checks again; a signature taken afterwards
    // would tie an old verdict to new files.
    const std::string signature = graphs_signature(folder);
    {
      std::lock_guard lock(mutex_);
      if (auto found = verdicts_.find(key); found != verdicts_.end() && found->second.first == signature) return found->second.second;
    }
    auto verdict = check_graphs(folder, quantized);
    std::lock_guard lock(mutex_);
    verdicts_.insert_or_assign(key, std::make_pair(signature, verdict));
    return verdict;
  }

 private:
  std::mutex mutex_;
  // Folder and kind to the signature that was judged and its verdict. A new verdict replaces the
  // old one, so each key holds one entry.
  std::unordered_map<std::string, std::pair<std::string, std::expected<void, std::string>>> verdicts_;
};

// Both fields are read and changed under active_downloads_mutex_. A name present in `downloads` is
// what makes a second download of that model fail.
struct ActiveDownloadState {
  std::map<std::string, std::shared_ptr<ActiveDownload>> downloads;
  // Moves on when a download is registered or finishes, so a scan that overlapped either runs again.
  std::uint64_t generation = 0;
};

// Where two locks are held together, active_downloads_mutex_ is taken before
// available_models_.mutex; the opposite order could deadlock with discover_models or
// finish_download. load_lock_ comes before the locks of model_ and current_model_, which are
// themselves taken one after the other, not nested.
class Engine final : public ParakeetEngine {
 public:
  Engine(fs::path models_dir, EngineOptions options) : models_dir_(std::move(models_dir)), options_(std::move(options)) {}

  const fs::path& models_dir() const override { return models_dir_; }
  std::expected<std::vector<ModelInfo>, std::string> discover_models() override;
  std::expected<std::string, std::string> delete_model(const std::string& name) override;
  bool is_model_loaded() override;
  std::optional<std::string> get_current_model() override;
  std::expected<void, std::string> load_model(const std::string& name) override;
  bool unload_model() override;
  std::expected<ScoredText, std::string> transcribe_audio_scored(std::vector<float> audio) override;
  std::expected<void, DownloadError> download_model_detailed(const std::string& name, ProgressCallback progress,
                                                             std::optional<std::string> base_url) override;
  std::expected<void, DownloadError> download_model_detailed_from_source(const std::string& name, const fs::path& folder,
                                                                         const std::string& base_url, std::vector<ArtifactSpec> artifacts,
                                                                         ProgressCallback progress) override;
  std::expected<CancelDownloadOutcome, std::string> cancel_download_with_timeout(const std::string& name,
                                                                                std::chrono::milliseconds timeout) override;
  std::expected<std::shared_ptr<ActiveDownload>, std::string> reserve_active_download(const std::string& name) override;
  void release_active_download(const std::string& name, const std::shared_ptr<ActiveDownload>& owner) override;

 private:
  void set_downloading_status(const std::string& name, std::uint8_t progress);
  std::expected<void, DownloadError> finish_download(const std::string& name, const fs::path& folder, std::span<const ArtifactSpec> artifacts,
                                                     const std::shared_ptr<ActiveDownload>& owner,
                                                     std::expected<DownloadProgress, DownloadError> result, const ProgressCallback& progress);
  struct Scan {
    std::vector<ModelInfo> models;
    std::vector<std::pair<std::string, std::string>> corrupted;  // name, failure
  };
  Scan scan_folders() const;
  // Opens a downloaded folder once; the error is the load's text with the runtime's reason, and
  // is kept in the folder so that later scans read it as corrupted.
  std::expected<void, std::string> open_downloaded(const std::string& name, const fs::path& folder,
                                                   std::span<const ArtifactSpec> artifacts) const;
  std::uint64_t generation() const;
  // For callers that hold load_lock_.
  bool unload_model_locked();

  fs::path models_dir_;
  EngineOptions options_;
  // Mutable because scan_folders and open_downloaded are const yet store verdicts; it has a lock
  // of its own.
  mutable GraphVerdicts graph_verdicts_;
  mutable std::mutex active_downloads_mutex_;
  ActiveDownloadState active_downloads_;
  // The last known state by model name: empty until the first discover_models, rebuilt by each
  // one, and adjusted in between by downloads and deletions.
  Guarded<std::unordered_map<std::string, ModelInfo>> available_models_;
  // Held for the whole of a load or unload, so that no other load or unload comes between dropping
  // the old model and naming the new one.
  std::mutex load_lock_;
  Guarded<std::unique_ptr<ParakeetModel>> model_;
  // Changed just after model_ under a separate lock, so a reader without load_lock_ can briefly
  // see a model without its name, or a name whose model is already gone.
  Guarded<std::optional<std::string>> current_model_;
};

std::uint64_t Engine::generation() const {
  std::lock_guard registry(active_downloads_mutex_);
  return active_downloads_.generation;
}

// The reason a downloaded folder did not open, when the download left one.
std::optional<std::string> refused_reason(const fs::path& folder) {
  // The marker's presence is what counts: an empty marker gives an empty string, which still reads
  // as a refusal, while a marker that cannot be opened reads as none.
  std::ifstream in(folder / kRefusedMarker, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the download fetched the int8 graphs: those are the ones loading opens.
bool quantized_artifacts(std::span<const ArtifactSpec> artifacts) {
  return std::any_of(artifacts.begin(), artifacts.end(), [](const ArtifactSpec& a) { return a.name.ends_with(".int8.onnx"); });
}

// Judges the disk alone and takes neither the registry's lock nor the table's, so reading large
// files holds up no download or lookup. discover_models then lays the running downloads over the
// result.
Engine::Scan Engine::scan_folders() const {
  Scan scan;
  for (const auto& spec : options_.catalogue) {
    const fs::path folder = models_dir_ / spec.name;
    // Missing stands only when the folder itself is absent or unreadable. A folder that exists but
    // fails a check counts as corrupted, even when it is empty.
    ModelStatus status = ModelStatus::missing();
    if (metadata_readable(folder)) {
      auto valid = validate_model_directory(folder, spec.artifacts);
      // Whole files of another graph would open and then fail every transcription.
      if (valid) {
        if (auto graphs = graph_verdicts_.check(options_.check_graphs, folder, quantized_artifacts(spec.artifacts)); !graphs) {
          valid = std::unexpected("Failed to load Parakeet model " + spec.name + ": " + graphs.error());
        }
      }
      // The marker is consulted after the files and graphs have passed. A folder that has since
      // lost a file therefore reports that failure and not the reason of an older refusal.
      if (valid && refused_reason(folder)) {
        status = ModelStatus::corrupted(present_size(folder, spec.artifacts), expected_size(spec.artifacts));
        scan.corrupted.emplace_back(spec.name, *refused_reason(folder));
      } else if (valid) {
        status = ModelStatus::available();
      } else {
        status = ModelStatus::corrupted(present_size(folder, spec.artifacts), expected_size(spec.artifacts));
        scan.corrupted.emplace_back(spec.name, valid.error());
      }
    }
    scan.models.push_back(ModelInfo::of(spec, models_dir_, std::move(status)));
  }
  return scan;
}

// Repeats the scan until no download was registered or finished while it ran. If the generation is
// 4 before the scan and a download starts meanwhile, it is 5 at the comparison and the scan is
// thrown away. There is no limit on the number of rounds.
std::expected<std::vector<ModelInfo>, std::string> Engine::discover_models() {
  for (;;) {
    const std::uint64_t before = generation();
    Scan scan = scan_folders();
    // Called with no lock held, in the window between reading the folders and comparing
    // generations, so the hook may itself start or release a download.
    if (options_.after_folder_scan) options_.after_folder_scan();
    {
      std::lock_guard registry(active_downloads_mutex_);
      if (active_downloads_.generation != before) continue;
      // A folder being downloaded is incomplete by nature: neither corrupted nor usable.
      const auto& downloads = active_downloads_.downloads;
      // The percent goes back to 0 here, since the scan does not know it; the transfer's next
      // report writes the real one.
      std::erase_if(scan.corrupted, [&](const auto& entry) { return downloads.contains(entry.first); });
      for (auto& model : scan.models) {
        if (downloads.contains(model.name)) model.status = ModelStatus::downloading(0);
      }
      // Taken while the registry is still locked. Released in between, a download could finish and
      // publish its status, and this older scan would then overwrite it.
      std::unique_lock map(available_models_.mutex);
      available_models_.value.clear();
      for (const auto& model : scan.models) available_models_.value.emplace(model.name, model);
    }
    for (const auto& [name, failure] : scan.corrupted) {
      brisel_core::log::warn(kTarget, "Model directory {} appears corrupted: {}", name, failure);
    }
    return scan.models;
  }
}

// Decides by the status in the table, not by a fresh look at the disk, and works on a copy of the
// entry so that removing the files does not block the table.
std::expected<std::string, std::string> Engine::delete_model(const std::string& name) {
  brisel_core::log::info(kTarget, "Attempting to delete Parakeet model: {}", name);
  std::optional<ModelInfo> entry;
  {
    std::shared_lock map(available_models_.mutex);
    if (auto found = available_models_.value.find(name); found != available_models_.value.end()) entry = found->second;
  }
  if (!entry) return std::unexpected("Parakeet model '" + name + "' not found");
  brisel_core::log::info(kTarget, "Parakeet model '{}' has status: {}", name, entry->status.debug());
  if (!entry->status.is(ModelStatus::Kind::Available) && !entry->status.is(ModelStatus::Kind::Corrupted)) {
    return std::unexpected("Can only delete corrupted or available Parakeet models. Model '" + name + "' has status: " + entry->status.debug());
  }
  // Text for messages only; the removal uses the path itself, whose bytes need not be valid UTF-8.
  const std::string folder = brisel_core::text::replace_invalid_utf8(entry->path.string());
  // A folder that is already gone is no failure: the entry still becomes missing and the caller
  // gets the success text.
  if (!metadata_readable(entry->path)) {
    brisel_core::log::warn(kTarget, "Directory '{}' does not exist, nothing to delete", folder);
  } else {
    std::error_code ec;
    fs::remove_all(entry->path, ec);
    if (ec) return std::unexpected("Failed to delete directory '" + folder + "': " + ec.message());
    brisel_core::log::info(kTarget, "Successfully deleted Parakeet model directory: {}", folder);
  }
  {
    std::unique_lock map(available_models_.mutex);
    // Looked up again because a scan may have rebuilt the table while the files were being
    // removed.
    if (auto found = available_models_.value.find(name); found != available_models_.value.end()) found->second.status = ModelStatus::missing();
  }
  return "Successfully deleted Parakeet model '" + name + "'";
}

bool Engine::is_model_loaded() {
  std::shared_lock lock(model_.mutex);
  return model_.value != nullptr;
}

std::optional<std::string> Engine::get_current_model() {
  std::shared_lock lock(current_model_.mutex);
  return current_model_.value;
}

std::expected<void, std::string> Engine::load_model(const std::string& name) {
  std::optional<ModelInfo> entry;
  {
    std::shared_lock map(available_models_.mutex);
    if (auto found = available_models_.value.find(name); found != available_models_.value.end()) entry = found->second;
  }
  if (!entry) return std::unexpected("Model " + name + " not found");
  switch (entry->status.kind) {
    case ModelStatus::Kind::Missing: return std::unexpected("Parakeet model " + name + " is not downloaded");
    case ModelStatus::Kind::Downloading: return std::unexpected("Parakeet model " + name + " is currently downloading");
    case ModelStatus::Kind::Error: return std::unexpected("Parakeet model " + name + " has error: " + entry->status.message);
    case ModelStatus::Kind::Corrupted: return std::unexpected("Parakeet model " + name + " is corrupted and cannot be loaded");
    case ModelStatus::Kind::Available: break;
  }

  // Taken before the current name is read: of two simultaneous loads of the same model, the second
  // waits, then finds the name set and returns without building it again.
  std::lock_guard serial(load_lock_);
  if (const auto current = get_current_model()) {
    if (*current == name) {
      brisel_core::log::info(kTarget, "Parakeet model {} is already loaded, skipping reload", name);
      return {};
    }
    brisel_core::log::info(kTarget, "Unloading current Parakeet model '{}' before loading '{}'", *current, name);
  }
  // The old model is freed before the new one is built, so the engine does not hold both in
  // memory. The price is that a failed load leaves no model loaded. This also waits for a running
  // transcription to end.
  unload_model_locked();
  brisel_core::log::info(kTarget, "Loading Parakeet model: {}", name);

  const bool int8 = entry->quantization == QuantizationType::Int8;
  std::unique_ptr<ParakeetModel> built;
  try {
    // The last argument is the low-memory choice that open_parakeet_model turns on; it stays off
    // for a session that is kept for transcribing.
    auto made = ParakeetModel::new_with(entry->path, int8, false);
    if (!made) return std::unexpected("Failed to load Parakeet model " + name + ": " + made.error().display());
    built = std::move(*made);
  } catch (const std::exception& e) {
    // The build itself broke down (out of memory, an unexpected failure inside the runtime).
    return std::unexpected("Parakeet model load task failed for " + name + ": " + e.what());
  }
  {
    // The slow build ran without this lock, so is_model_loaded could answer meanwhile; only the
    // move of the pointer needs it.
    std::unique_lock lock(model_.mutex);
    model_.value = std::move(built);
  }
  {
    std::unique_lock lock(current_model_.mutex);
    current_model_.value = name;
  }
  brisel_core::log::info(kTarget, "Successfully loaded Parakeet model: {} ({})", name, int8 ? "Int8 quantized" : "FP32");
  return {};
}

// Answers whether a model was really there. The name is cleared in either case, and taking the
// model's lock exclusively means a running transcription finishes first.
bool Engine::unload_model_locked() {
  bool had = false;
  {
    std::unique_lock lock(model_.mutex);
    had = model_.value != nullptr;
    model_.value.reset();
  }
  if (had) brisel_core::log::info(kTarget, "Parakeet model unloaded");
  {
    std::unique_lock lock(current_model_.mutex);
    current_model_.value.reset();
  }
  return had;
}

bool Engine::unload_model() {
  std::lock_guard serial(load_lock_);
  return unload_model_locked();
}

std::expected<ScoredText, std::string> Engine::transcribe_audio_scored(std::vector<float> audio) {
  // Exclusive and held to the end: transcriptions run one at a time, and the model cannot be
  // unloaded under one. is_model_loaded also waits until it is over.
  std::unique_lock lock(model_.mutex);
  if (!model_.value) return std::unexpected(std::string("No Parakeet model loaded. Please load a model first."));
  brisel_core::log::debug(kTarget, "Parakeet transcribing {} samples ({:.1f}s duration)", audio.size(),
                          static_cast<double>(audio.size()) / kSampleRate);
  brisel_core::engines::parakeet::model::TimestampedResult result;
  try {
    auto recognised = model_.value->transcribe_samples(std::move(audio));
    if (!recognised) return std::unexpected("Parakeet transcription failed: " + recognised.error().display());
    result = std::move(*recognised);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Parakeet transcription failed: ") + e.what());
  }
  brisel_core::log::debug(kTarget, "Parakeet transcription result: '{}'", result.text);
  ScoredText scored;
  scored.text = std::string(brisel_core::text::trim_unicode_space(result.text));
  std::vector<ScoredToken> tokens;
  // The two lists are paired by position and the longer one is cut: 5 tokens with 4 probabilities
  // give 4 scored tokens.
  const std::size_t count = std::min(result.tokens.size(), result.probabilities.size());
  for (std::size_t i = 0; i < count; ++i) tokens.push_back(ScoredToken{result.tokens[i], result.probabilities[i]});
  scored.confidence = brisel_core::whisper::confidence::summarize(tokens, scored.text);
  return scored;
}

// The test and the insertion share one lock, so two callers cannot both get the name. The pointer
// handed back is also the proof of ownership that release_active_download and finish_download
// compare.
std::expected<std::shared_ptr<ActiveDownload>, std::string> Engine::reserve_active_download(const std::string& name) {
  std::lock_guard registry(active_downloads_mutex_);
  if (active_downloads_.downloads.contains(name)) return std::unexpected("Download already in progress for model: " + name);
  auto entry = std::make_shared<ActiveDownload>();
  active_downloads_.downloads.emplace(name, entry);
  ++active_downloads_.generation;
  return entry;
}

void Engine::release_active_download(const std::string& name, const std::shared_ptr<ActiveDownload>& owner) {
  std::lock_guard registry(active_downloads_mutex_);
  auto found = active_downloads_.downloads.find(name);
  // An entry that belongs to another download of the same name is left alone, and the generation
  // then stays as it was.
  if (found == active_downloads_.downloads.end() || found->second != owner) return;
  active_downloads_.downloads.erase(found);
  ++active_downloads_.generation;
}

// The name must be in the scanned table, which gives the folder, and in the catalogue, which gives
// the files. A given base_url replaces the catalogue's; the file sizes still come from the
// catalogue.
std::expected<void, DownloadError> Engine::download_model_detailed(const std::string& name, ProgressCallback progress,
                                                                   std::optional<std::string> base_url) {
  std::optional<fs::path> folder;
  {
    std::shared_lock map(available_models_.mutex);
    if (auto found = available_models_.value.find(name); found != available_models_.value.end()) folder = found->second.path;
  }
  if (!folder) return std::unexpected(DownloadError::failure("Model " + name + " not found"));
  const auto row = std::find_if(options_.catalogue.begin(), options_.catalogue.end(), [&](const ModelSpec& spec) { return spec.name == name; });
  if (row == options_.catalogue.end()) return std::unexpected(DownloadError::failure("Unsupported Parakeet model: " + name));
  return download_model_detailed_from_source(name, *folder, base_url.value_or(row->base_url), row->artifacts, std::move(progress));
}

std::expected<void, DownloadError> Engine::download_model_detailed_from_source(const std::string& name, const fs::path& folder,
                                                                               const std::string& base_url,
                                                                               std::vector<ArtifactSpec> artifacts,
                                                                               ProgressCallback progress) {
  // Comes before anything is touched: a second download of the name fails here without changing
  // the status or the folder of the first.
  auto owner = reserve_active_download(name);
  if (!owner) return std::unexpected(DownloadError::failure(owner.error()));
  // Whatever happens below, a cancel waiting on the signal is never left hanging.
  struct CloseSignal {
    // A reference of its own, so the signal is still there to close after finish_download has
    // erased the registry entry.
    std::shared_ptr<ActiveDownload> owner;
    ~CloseSignal() { owner->completion.close(); }
  } close_signal{*owner};
  set_downloading_status(name, 0);
  // The job only borrows the name, the file list, the token and the callback. They live in this
  // call, and download_artifacts returns before they go; a transfer that outlived the call would
  // be left with dangling references.
  TransferJob job{.model = name,
                  .folder = folder,
                  .base_url = base_url,
                  .artifacts = artifacts,
                  .cancel = &(*owner)->cancel_token,
                  .progress = &progress,
                  .set_status = [this, &name](std::uint8_t percent) { set_downloading_status(name, percent); },
                  .clock = options_.clock.get(),
                  .limits = options_.download_limits};
  std::expected<DownloadProgress, DownloadError> transferred = std::unexpected(DownloadError::failure("Download task failed"));
  // An exception becomes an ordinary failure so that finish_download still runs. Otherwise the
  // name would stay reserved and every later download of it would be refused.
  try {
    transferred = download_artifacts(job);
  } catch (const std::exception& e) {
    transferred = std::unexpected(DownloadError::failure(std::string("Download task failed: ") + e.what()));
  }
  return finish_download(name, folder, artifacts, *owner, std::move(transferred), progress);
}

void Engine::set_downloading_status(const std::string& name, std::uint8_t progress) {
  std::unique_lock map(available_models_.mutex);
  // A name the table does not hold is ignored; a progress report never adds an entry.
  if (auto found = available_models_.value.find(name); found != available_models_.value.end()) {
    found->second.status = ModelStatus::downloading(progress);
  }
}

std::expected<void, DownloadError> Engine::finish_download(const std::string& name, const fs::path& folder,
                                                           std::span<const ArtifactSpec> artifacts,
                                                           const std::shared_ptr<ActiveDownload>& owner,
                                                           std::expected<DownloadProgress, DownloadError> result,
                                                           const ProgressCallback& progress) {
  const auto& token = owner->cancel_token;
  // Whole files that did not open: the model is damaged, not missing.
  bool refused = false;
  // Checking and opening the files is slow and is done before the registry is locked, so a cancel
  // can still arrive during it; the token is read again below.
  if (result && !token.is_cancelled()) {
    if (auto valid = validate_model_directory(folder, artifacts); !valid) {
      result = std::unexpected(DownloadError::failure(valid.error()));
    } else if (auto opened = open_downloaded(name, folder, artifacts); !opened) {
      result = std::unexpected(DownloadError::failure(opened.error()));
      refused = true;
    }
  }
  bool cancelled = false;
  {
    std::lock_guard registry(active_downloads_mutex_);
    auto found = active_downloads_.downloads.find(name);
    // The reservation was released meanwhile, and the name may already belong to another download.
    // The table is left alone; this download only signals its end and answers its own result.
    if (found == active_downloads_.downloads.end() || found->second != owner) {
      owner->completion.set();
      if (!result) return std::unexpected(result.error());
      return {};
    }
    // cancel_download_with_timeout sets the token under this same lock. A cancel therefore either
    // found the entry and is seen here, or comes after the entry is erased and finds nothing to
    // cancel. Cancellation wins even over files that passed every check.
    cancelled = token.is_cancelled() || (!result && result.error().cancelled);
    std::unique_lock map(available_models_.mutex);
    active_downloads_.downloads.erase(found);
    if (auto entry = available_models_.value.find(name); entry != available_models_.value.end()) {
      if (cancelled) {
        entry->second.status = ModelStatus::missing();
      } else if (refused) {
        // Corrupted rather than missing also lets delete_model remove the folder, as it accepts
        // only available and corrupted models.
        entry->second.status = ModelStatus::corrupted(present_size(folder, artifacts), expected_size(artifacts));
      } else if (!result) {
        entry->second.status = ModelStatus::missing();
      } else {
        entry->second.status = ModelStatus::available();
        // The caller of download_model_detailed_from_source chooses the folder, which may differ
        // from the one the scan recorded; loading and deleting must use the one that was filled.
        entry->second.path = folder;
      }
    }
    ++active_downloads_.generation;
  }
  // Set only once the name is free and the status is written, so a caller whose cancel was
  // answered as done can start the same download again at once.
  owner->completion.set();
  if (cancelled) return std::unexpected(DownloadError::cancellation());
  if (!result) return std::unexpected(result.error());
  // The 100 percent report goes out only after the files have passed the checks, and with no lock
  // held; the reports during the transfer stop at 99.
  if (progress) progress(*result);
  brisel_core::log::info(kTarget, "Download completed for Parakeet model: {}", name);
  return {};
}

std::expected<void, std::string> Engine::open_downloaded(const std::string& name, const fs::path& folder,
                                                        std::span<const ArtifactSpec> artifacts) const {
  std::error_code ec;
  // A refusal left by an earlier attempt must go first, or the next scan would call the newly
  // fetched files corrupted.
  fs::remove(folder / kRefusedMarker, ec);
  std::expected<void, brisel_core::engines::parakeet::model::ParakeetError> opened;
  try {
    if (auto graphs = graph_verdicts_.check(options_.check_graphs, folder, quantized_artifacts(artifacts)); !graphs) {
      // Given the shape of a runtime error so that a failed graph check takes the same path below
      // as a model that does not open: logged, marked and returned.
      opened = std::unexpected(brisel_core::engines::parakeet::model::ParakeetError::ort(graphs.error()));
    } else {
      opened = options_.open_model(folder, quantized_artifacts(artifacts));
    }
  } catch (const std::exception& e) {
    opened = std::unexpected(brisel_core::engines::parakeet::model::ParakeetError::ort(e.what()));
  }
  if (opened) return {};
  const auto& error = opened.error();
  if (error.kind == brisel_core::engines::parakeet::model::ParakeetError::Kind::RuntimeUnavailable) {
    // Without a runtime nothing can be told about the files; loading will say why it cannot.
    brisel_core::log::warn(kTarget, "Downloaded Parakeet model {} was not opened: {}", name, error.display());
    // Counts as opened and leaves no marker, so finish_download makes the model available.
    return {};
  }
  const std::string reason = "Failed to load Parakeet model " + name + ": " + error.display();
  brisel_core::log::error(kTarget, "Downloaded Parakeet model {} does not open: {}", name, reason);
  // The full reason is the marker's content. Later scans return it through refused_reason and
  // report the folder as corrupted although its files pass the other checks.
  std::ofstream(folder / kRefusedMarker, std::ios::binary | std::ios::trunc) << reason;
  return std::unexpected(reason);
}

// Asks the download to stop, then waits up to `timeout` for its cleanup. A name with no running
// download answers Cancelled at once.
std::expected<CancelDownloadOutcome, std::string> Engine::cancel_download_with_timeout(const std::string& name,
                                                                                      std::chrono::milliseconds timeout) {
  std::shared_ptr<ActiveDownload> entry;
  {
    std::lock_guard registry(active_downloads_mutex_);
    auto found = active_downloads_.downloads.find(name);
    if (found == active_downloads_.downloads.end()) return CancelDownloadOutcome::Cancelled;
    // A reference of its own: finish_download erases the registry entry before it sets the signal
    // this call waits on.
    entry = found->second;
    entry->cancel_token.cancel();
  }
  using Wait = whisper_engine::whisper_engine::CompletionSignal::Wait;
  if (entry->completion.is_set()) return CancelDownloadOutcome::Cancelled;
  switch (entry->completion.wait_for(timeout, *options_.clock)) {
    case Wait::Done: return CancelDownloadOutcome::Cancelled;
    // The wait is over but the request stands: the token stays set and the download ends at its
    // next check of it.
    case Wait::TimedOut: return CancelDownloadOutcome::Pending;
    // The signal was closed without being set, which happens when finish_download itself is left
    // by an exception.
    case Wait::Closed: break;
  }
  return std::unexpected(std::string("Download worker ended before completing cancellation cleanup"));
}

}  // namespace

std::expected<void, brisel_core::engines::parakeet::model::ParakeetError> open_parakeet_model(const fs::path& folder, bool quantized) {
  // Low on memory: the session is closed again at once, so its arena would only add to the peak.
  auto model = ParakeetModel::new_with(folder, quantized, true);
  // The model is dropped on return; the caller learns only whether it opened, or why not.
  if (!model) return std::unexpected(model.error());
  return {};
}

// Makes the folder when needed but does not scan it, so the new engine knows no models until
// discover_models is called. A given base of "/data/models" leads to "/data/models/parakeet".
std::expected<std::shared_ptr<ParakeetEngine>, std::string> ParakeetEngine::new_with_models_dir(std::optional<fs::path> base,
                                                                                                EngineOptions options) {
  fs::path folder;
  if (base) {
    folder = *base / "parakeet";
  } else {
    auto data = platform::user_folders::user_data_folder();
    // The home folder is tried only when the system names no data folder; the same subfolders are
    // then made under it.
    if (!data) data = platform::user_folders::home_folder();
    if (!data) return std::unexpected(std::string("Could not find system data directory"));
    folder = *data / "Brisel" / "models" / "parakeet";
  }
  brisel_core::log::info(kTarget, "ParakeetEngine using models directory: {}", folder.string());
  if (!metadata_readable(folder)) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
  }
  return std::make_shared<Engine>(std::move(folder), std::move(options));
}

}  // namespace app_lib::parakeet_engine::parakeet_engine
