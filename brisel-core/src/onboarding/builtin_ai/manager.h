// The files of the on-device summary models: which catalogue models are present and sound in the
// models folder, and their downloads from the model hub with resumption, progress reports and
// cancellation.
//
// A download writes "<gguf_file>.part" and renames it over the model's file only once the body is
// complete and its signature checked, so a model file is never a partial one: a break, a cancel or
// a stall keeps the part file, which the next download resumes with a range request.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error/typed_error.h"
#include "llm/builtin_models.h"
#include "sync/clock.h"

namespace brisel_core::host {
class Host;
}

namespace brisel_core::onboarding::builtin_ai::manager {

// The state of one model's file.
struct ModelStatus {
  enum class Kind { NotDownloaded, Downloading, Available, Corrupted, Error };
  Kind kind = Kind::NotDownloaded;
  std::uint8_t progress = 0;               // Downloading
  std::uint64_t file_size = 0;             // Corrupted: MiB
  std::uint64_t expected_min_size = 0;     // Corrupted: MiB
  std::string error;                       // Error: what went wrong, for the pages to show

  static ModelStatus not_downloaded() { return {}; }
  static ModelStatus downloading(std::uint8_t percent) { return {Kind::Downloading, percent, 0, 0, {}}; }
  static ModelStatus available() { return {Kind::Available, 0, 0, 0, {}}; }
  static ModelStatus corrupted(std::uint64_t size_mib, std::uint64_t min_mib) { return {Kind::Corrupted, 0, size_mib, min_mib, {}}; }
  static ModelStatus failed(std::string text) { return {Kind::Error, 0, 0, 0, std::move(text)}; }
  bool operator==(const ModelStatus&) const = default;
};
void to_json(nlohmann::json& out, const ModelStatus& status);

struct ModelInfo {
  std::string name;
  std::string display_name;
  ModelStatus status;
  std::filesystem::path path;
  std::uint64_t size_mb = 0;
  std::uint32_t context_size = 0;
  std::string description;
  std::string gguf_file;
  bool operator==(const ModelInfo&) const = default;
};
void to_json(nlohmann::json& out, const ModelInfo& info);

struct DownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double downloaded_mb = 0.0;
  double total_mb = 0.0;
  double speed_mbps = 0.0;
  std::uint8_t percent = 0;
};

// Called from the download with each report; must return at once.
using ProgressCallback = std::function<void(const DownloadProgress&)>;

// Where and how downloads run; tests shorten the limits and shrink the sizes.
struct ManagerOptions {
  // Asked as each download starts: the address that replaces the hub's at the start of every
  // catalogue download address; none or empty: as built. Asked then rather than once, as the
  // setting that holds it may be readable only after the manager is made.
  std::function<std::string()> hub_base_url{};
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds total_timeout{3'600'000};
  // A download ends when no data came for this long.
  std::chrono::milliseconds no_data_timeout{30'000};
  // The pause after the last report, before the file is checked.
  std::chrono::milliseconds settle_pause{100};
  // The expected size in MiB of a catalogue model, in place of its `size_mb`; none: the catalogue's.
  std::function<std::optional<std::uint64_t>(std::string_view name)> size_mb_override{};
  std::shared_ptr<sync::Clock> clock = sync::system_clock();
};

// Why a download ended without the model: Cancelled by the user (its text begins "CANCELLED:",
// which the pages read as no error), or Failed with the text the pages show.
enum class ModelDownloadFailure { Cancelled, Failed };
using ModelDownloadError = error::TypedError<ModelDownloadFailure>;

class ModelManager {
 public:
  // Touches no disk.
  static std::shared_ptr<ModelManager> new_with_models_dir(std::filesystem::path models_dir, ManagerOptions options = {});

  const std::filesystem::path& models_dir() const { return models_dir_; }
  // The clock its timers run on (tests give a manual one).
  sync::Clock& clock() const { return *options_.clock; }

  // Creates the folder when missing, then scans.
  std::expected<void, std::string> init();
  // Rebuilds the table from the catalogue and the folder; a downloading entry is kept as it is.
  void scan_models();
  std::vector<ModelInfo> list_models() const;
  std::optional<ModelInfo> get_model_info(std::string_view name) const;

  // Downloads `name` unless its file is already in the size window. Failure texts are the pages'.
  std::expected<void, ModelDownloadError> download_model_detailed(const std::string& name, const ProgressCallback& progress = {});
  // Asks the running download of `name` (if any) to stop before its next piece; sets not downloaded.
  void cancel_download(const std::string& name);
  // Removes the model's file and any part file; sets not downloaded. Unknown names fail.
  std::expected<void, std::string> delete_model(const std::string& name);
  // Whether the table holds `name` as available.
  bool is_model_ready(std::string_view name) const;

  // The size window in whole MiB of a catalogue model.
  struct SizeWindow {
    std::uint64_t min_mib = 0;
    std::uint64_t max_mib = 0;
    // The largest file in bytes whose whole MiB are still inside the window.
    std::uint64_t max_bytes() const { return (max_mib + 1) * 1'048'576 - 1; }
  };
  SizeWindow size_window(const llm::builtin_models::ModelDef& model) const;

  ModelManager(std::filesystem::path models_dir, ManagerOptions options);

 private:
  struct Transfer;
  void set_status(const std::string& name, ModelStatus status, std::optional<std::filesystem::path> path = std::nullopt);
  void unmark(const std::string& name);
  // A failed download's entry that still reads downloading becomes an error with the failure.
  void leave_no_dead_download(const std::string& name, const std::expected<void, ModelDownloadError>& result);
  bool cancel_requested(const std::string& name) const;
  std::string download_url(const llm::builtin_models::ModelDef& model) const;
  std::expected<void, ModelDownloadError> transfer(const llm::builtin_models::ModelDef& model, const std::string& url,
                                                   const std::filesystem::path& part, const ProgressCallback& progress);
  std::expected<void, ModelDownloadError> finish(const llm::builtin_models::ModelDef& model, const std::filesystem::path& part,
                                                 std::uint64_t total, const ProgressCallback& progress);

  std::filesystem::path models_dir_;
  ManagerOptions options_;
  mutable std::shared_mutex models_mutex_;
  std::map<std::string, ModelInfo> models_;
  mutable std::shared_mutex active_mutex_;
  std::set<std::string> active_downloads_;
  mutable std::shared_mutex cancel_mutex_;
  std::optional<std::string> cancel_request_;
};

// The "builtin-ai-download-progress" event of one report, status "downloading".
void emit_downloading(host::Host& host, std::string_view model, const DownloadProgress& report);

// "Invalid model file: ..." unless the file starts with "GGUF", "ggla", "ggml" or "ggjt".
std::expected<void, std::string> check_signature(const std::filesystem::path& file);

}  // namespace brisel_core::onboarding::builtin_ai::manager
