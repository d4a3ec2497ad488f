/*
 * Keeps the list of local model files and their states, and downloads, checks and deletes those
 * files. A scan derives each state from the size on disk; a download writes to a ".part" file,
 * resumes it when the server allows, and moves it to the final name only after its size and
 * signature pass. Three locks guard separate data: the model entries, the names being downloaded
 * and the pending cancel request. A running transfer polls the cancel request, and its name must
 * be unmarked when it ends, or a new download of it is refused. Entries exist only after a scan,
 * so the scan has to come before status changes can show.
 */
#include "onboarding/builtin_ai/manager.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/host.h"
#include "http/http_client.h"
#include "log/log.h"
#include "recording/atomic_file.h"

namespace brisel_core::onboarding::builtin_ai::manager {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brisel_core::onboarding::builtin_ai::manager";
constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::size_t kWriteBuffer = 8u * 1024 * 1024;
constexpr std::string_view kCancelled = "CANCELLED: Download cancelled by user";
constexpr std::string_view kStalled = "Download timeout - No data received for 30 seconds";
constexpr std::string_view kInterrupted = "Stream interrupted - Network unstable";
// Used alone as the status of a body that is too large, while the error returned to the caller
// adds the details after it.
constexpr std::string_view kDownloadError = "Download error";

using llm::builtin_models::ModelDef;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

// A total of 0 means unknown and gives 0. The cap keeps the narrowing cast from wrapping: 300
// bytes of an announced 100 give 255, not 300 modulo 256. Values above 100 are therefore possible
// here.
std::uint8_t report_percent(std::uint64_t count, std::uint64_t total) {
  if (total == 0) return 0;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(count * 100 / total, 255));
}

DownloadProgress report_of(std::uint64_t count, std::uint64_t total, double speed) {
  return DownloadProgress{count, total, mib(count), total == 0 ? 0.0 : mib(total), speed, report_percent(count, total)};
}

// Covers the failures that are not a cancel; a cancel carries its own kind, so callers can tell
// the two apart.
std::unexpected<ModelDownloadError> download_failed(std::string text) {
  return std::unexpected(ModelDownloadError(ModelDownloadFailure::Failed, std::move(text)));
}

// The suffix is added to the full name instead of replacing the extension: "m.gguf" becomes
// "m.gguf.part".
fs::path part_path(const fs::path& file) { return fs::path(file.string() + ".part"); }

// Reads errno, so it has to be called before another library call can change it.
std::string os_error() { return std::strerror(errno); }

}  // namespace

// Found by the JSON library through argument-dependent lookup. The "type" field tells the reader
// which other fields to expect: a download at 40 percent becomes type "downloading" with progress
// 40.
void to_json(nlohmann::json& out, const ModelStatus& status) {
  using Kind = ModelStatus::Kind;
  switch (status.kind) {
    case Kind::NotDownloaded: out = {{"type", "not_downloaded"}}; return;
    case Kind::Downloading: out = {{"type", "downloading"}, {"progress", status.progress}}; return;
    case Kind::Available: out = {{"type", "available"}}; return;
    case Kind::Corrupted:
      // The scan fills both sizes in MiB, not bytes, so they can be compared directly with the
      // model's size in the list.
      out = {{"type", "corrupted"}, {"file_size", status.file_size}, {"expected_min_size", status.expected_min_size}};
      return;
    case Kind::Error: out = {{"type", "error"}, {"message", status.error}}; return;
  }
}

void to_json(nlohmann::json& out, const ModelInfo& info) {
  out = nlohmann::json{{"name", info.name},
                       {"display_name", info.display_name},
                       {"status", info.status},
                       {"path", info.path.string()},
                       {"size_mb", info.size_mb},
                       {"context_size", info.context_size},
                       {"description", info.description},
                       {"gguf_file", info.gguf_file}};
}

ModelManager::ModelManager(fs::path models_dir, ManagerOptions options) : models_dir_(std::move(models_dir)), options_(std::move(options)) {
  // Filling in the system clock here lets the rest of the class use the clock without a null
  // check.
  if (!options_.clock) options_.clock = sync::system_clock();
}

std::shared_ptr<ModelManager> ModelManager::new_with_models_dir(fs::path models_dir, ManagerOptions options) {
  log::info(kTarget, "Built-in AI ModelManager using directory: {}", models_dir.string());
  return std::make_shared<ModelManager>(std::move(models_dir), std::move(options));
}

// Gives the accepted range in whole MiB, ten percent either side of the catalogue size or its
// override. Both ends are cut down to integers: a size of 1019 gives 917 to 1120.
ModelManager::SizeWindow ModelManager::size_window(const ModelDef& model) const {
  std::uint64_t size = model.size_mb;
  if (options_.size_mb_override) {
    if (auto replaced = options_.size_mb_override(model.name)) size = *replaced;
  }
  return {static_cast<std::uint64_t>(static_cast<double>(size) * 0.9), static_cast<std::uint64_t>(static_cast<double>(size) * 1.1)};
}

// An existing folder is accepted as it is. If it cannot be created no scan runs, and the model
// list stays as it was.
std::expected<void, std::string> ModelManager::init() {
  std::error_code ec;
  if (!fs::is_directory(models_dir_, ec)) {
    fs::create_directories(models_dir_, ec);
    if (ec) return std::unexpected(ec.message());
    log::info(kTarget, "Created models directory: {}", models_dir_.string());
  }
  scan_models();
  return {};
}

// Works on copies of the shared state and publishes a complete new map at the end, so the file
// checks run without a lock and readers see either the old list or the new one.
void ModelManager::scan_models() {
  log::info(kTarget, "Starting model scan in directory: {}", models_dir_.string());
  const auto started = std::chrono::steady_clock::now();
  std::set<std::string> active;
  {
    std::shared_lock read(active_mutex_);
    active = active_downloads_;
  }
  std::map<std::string, ModelInfo> current;
  {
    std::shared_lock read(models_mutex_);
    current = models_;
  }
  std::map<std::string, ModelInfo> fresh;
  const auto catalogue = llm::builtin_models::get_available_models();
  for (const auto& model : catalogue) {
    const fs::path path = models_dir_ / model.gguf_file;
    log::debug(kTarget, "Checking model '{}' at path: {}", model.name, path.string());
    // While a download runs its bytes are in the part file, so checking the final name would
    // report the model as missing. The existing entry is carried over instead.
    if (active.contains(model.name) && current.contains(model.name)) {
      log::debug(kTarget, "Model '{}': Preserving Downloading status during scan", model.name);
      fresh[model.name] = current[model.name];
      continue;
    }
    const SizeWindow window = size_window(model);
    ModelInfo info{model.name, model.display_name, ModelStatus::not_downloaded(), path, model.size_mb,
                   model.context_size, model.description, model.gguf_file};
    if (options_.size_mb_override) {
      // The override also replaces the size shown to users, so that it agrees with the window used
      // for the check.
      if (auto replaced = options_.size_mb_override(model.name)) info.size_mb = *replaced;
    }
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    // Only a clean "does not exist" counts as not downloaded. When the existence check itself
    // fails, the branch below keeps that error and reports it as a status.
    if (!exists && !ec) {
      log::debug(kTarget, "Model '{}': NOT FOUND", model.name);
    } else {
      const std::uint64_t size = ec ? 0 : fs::file_size(path, ec);
      if (ec) {
        log::error(kTarget, "Model '{}': Failed to read metadata: {}", model.name, ec.message());
        info.status = ModelStatus::failed("Failed to read metadata: " + ec.message());
      } else {
        // Whole MiB are compared, with the remainder dropped: a file of 900.9 MiB counts as 900
        // and passes a minimum of 900.
        const std::uint64_t size_mib = size / kMiB;
        log::info(kTarget, "Model '{}': found {} MB (expected {}-{} MB)", model.name, size_mib, window.min_mib, window.max_mib);
        if (size_mib >= window.min_mib && size_mib <= window.max_mib) {
          log::info(kTarget, "Model '{}': AVAILABLE", model.name);
          info.status = ModelStatus::available();
        } else {
          log::warn(kTarget, "Model '{}': CORRUPTED (size mismatch: {} MB, expected {} MB)", model.name, size_mib, info.size_mb);
          // A file above the maximum gets this status too, although the limit it carries is the
          // minimum.
          info.status = ModelStatus::corrupted(size_mib, window.min_mib);
        }
      }
    }
    fresh[model.name] = std::move(info);
  }
  {
    std::unique_lock write(models_mutex_);
    models_ = std::move(fresh);
  }
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  log::info(kTarget, "Model scan complete: {} models checked in {}µs", catalogue.size(), took.count());
}

std::vector<ModelInfo> ModelManager::list_models() const {
  std::shared_lock read(models_mutex_);
  std::vector<ModelInfo> out;
  // Entries are copied out in name order, the map's own order, so the caller works on the result
  // without holding the lock.
  for (const auto& [name, info] : models_) out.push_back(info);
  return out;
}

std::optional<ModelInfo> ModelManager::get_model_info(std::string_view name) const {
  std::shared_lock read(models_mutex_);
  auto it = models_.find(std::string(name));
  if (it == models_.end()) return std::nullopt;
  return it->second;
}

// False for an unknown name, and for every name before the first scan has filled the list.
bool ModelManager::is_model_ready(std::string_view name) const {
  auto info = get_model_info(name);
  return info && info->status.kind == ModelStatus::Kind::Available;
}

// An unknown name is ignored, and the stored path changes only when one is given. It takes the
// model lock exclusively, so it must not be called by code that already holds that lock.
void ModelManager::set_status(const std::string& name, ModelStatus status, std::optional<fs::path> path) {
  std::unique_lock write(models_mutex_);
  auto it = models_.find(name);
  if (it == models_.end()) return;
  it->second.status = std::move(status);
  if (path) it->second.path = *path;
}

// Without this call a finished download would still count as running: new attempts would be
// refused and scans would keep copying the old entry.
void ModelManager::unmark(const std::string& name) {
  std::unique_lock write(active_mutex_);
  active_downloads_.erase(name);
}

bool ModelManager::cancel_requested(const std::string& name) const {
  std::shared_lock read(cancel_mutex_);
  // The slot holds one model name, so a request made for another model does not stop this one.
  return cancel_request_ && *cancel_request_ == name;
}

std::string ModelManager::download_url(const ModelDef& model) const {
  const std::string_view hub = llm::builtin_models::kModelHub;
  std::string base = options_.hub_base_url ? options_.hub_base_url() : std::string();
  // Only addresses that start with the hub prefix are redirected to the configured base. Trailing
  // slashes are then stripped from the base, so "B/" and a remainder of "/x" join as "B/x".
  if (base.empty() || !model.download_url.starts_with(hub)) return model.download_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + model.download_url.substr(hub.size());
}

// Leaves a request and returns without waiting for the transfer, which notices it once the
// response head arrives or after its next piece. The status changes at once, so the list does not
// have to wait for that.
void ModelManager::cancel_download(const std::string& name) {
  log::info(kTarget, "Cancelling download for model: {}", name);
  {
    std::unique_lock write(cancel_mutex_);
    cancel_request_ = name;
  }
  set_status(name, ModelStatus::not_downloaded());
}

std::expected<void, std::string> ModelManager::delete_model(const std::string& name) {
  log::info(kTarget, "Deleting model: {}", name);
  auto model = llm::builtin_models::get_model_by_name(name);
  if (!model) return std::unexpected("Unknown model: " + name);
  const fs::path path = models_dir_ / model->gguf_file;
  // The part file goes as well; otherwise the next download would resume from the bytes the user
  // asked to delete.
  for (const fs::path& file : {path, part_path(path)}) {
    std::error_code ec;
    // The status of the link itself is checked, so a symbolic link whose target is gone is still
    // found and removed. Files that do not exist are skipped, which makes deleting an absent model
    // a success.
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    if (fs::remove(file, ec); ec) return std::unexpected(ec.message());
    log::info(kTarget, "Deleted model file: {}", file.string());
  }
  set_status(name, ModelStatus::not_downloaded());
  return {};
}

// Claims the name, deals with a file already under the final name, then runs the transfer and
// returns its outcome. It blocks until the download has ended.
std::expected<void, ModelDownloadError> ModelManager::download_model_detailed(const std::string& name, const ProgressCallback& progress) {
  log::info(kTarget, "Starting download for model: {}", name);
  auto model = llm::builtin_models::get_model_by_name(name);
  if (!model) return download_failed("Unknown model: " + name);
  {
    std::unique_lock write(active_mutex_);
    // The insert tests and claims the name in one step under the lock, so of two simultaneous
    // calls only one proceeds. The refused call must not unmark the name, since the claim belongs
    // to the other.
    if (!active_downloads_.insert(name).second) {
      log::warn(kTarget, "Download already in progress for model: {}", name);
      return download_failed(std::string("Download already in progress"));
    }
  }
  {
    std::unique_lock write(cancel_mutex_);
    // A request left from an earlier cancel would otherwise stop this download as soon as its head
    // arrived.
    cancel_request_.reset();
  }
  set_status(name, ModelStatus::downloading(0));

  const fs::path path = models_dir_ / model->gguf_file;
  const fs::path part = part_path(path);
  const SizeWindow window = size_window(*model);
  std::error_code ec;
  if (fs::exists(path, ec)) {
    const std::uint64_t size = fs::file_size(path, ec);
    if (!ec) {
      const std::uint64_t size_mib = size / kMiB;
      if (size_mib >= window.min_mib && size_mib <= window.max_mib) {
        log::info(kTarget, "Model '{}' already exists and is valid ({} MB), skipping download", name, size_mib);
        // A file whose size fits ends the call without any network access; the callback still gets
        // one final report, so a progress display can finish.
        set_status(name, ModelStatus::available(), path);
        unmark(name);
        if (progress) {
          DownloadProgress done = report_of(size, size, 0.0);
          done.percent = size == 0 ? 0 : 100;
          progress(done);
        }
        return {};
      }
      if (size_mib > window.max_mib) {
        log::warn(kTarget, "Model '{}' exists but is too large ({} MB, expected max {} MB), deleting and re-downloading", name, size_mib,
                  window.max_mib);
        if (fs::remove(path, ec); ec) log::warn(kTarget, "Failed to delete oversized model file: {}", ec.message());
      } else {
        // A short file under the final name (written in place by an earlier version) becomes the
        // part file, so its bytes are resumed rather than fetched again.
        log::info(kTarget, "Model '{}' exists but is incomplete ({} MB, expected min {} MB), will resume download", name, size_mib,
                  window.min_mib);
        // When a part file is already there it is the one kept, and the short file under the final
        // name is removed.
        if (!fs::exists(part, ec)) {
          fs::rename(path, part, ec);
        } else {
          fs::remove(path, ec);
        }
      }
    }
  }

  const std::string url = download_url(*model);
  log::info(kTarget, "Downloading from: {}", url);
  log::info(kTarget, "Saving to: {}", path.string());
  std::expected<void, ModelDownloadError> transferred;
  if (!fs::is_directory(models_dir_, ec)) fs::create_directories(models_dir_, ec);
  // Holds the result of whichever folder call ran last, so it is set only when the folder is
  // neither present nor could be created.
  if (ec) {
    unmark(name);
    transferred = download_failed(ec.message());
  } else {
    transferred = transfer(*model, url, part, progress);
  }
  leave_no_dead_download(name, transferred);
  return transferred;
}

// "Downloading" is what the pages show as a running transfer with a Cancel button: once the
// download has ended without the model, whichever way it ended, the entry must say so, or the
// lists wait on a transfer that no longer exists until the next scan.
void ModelManager::leave_no_dead_download(const std::string& name, const std::expected<void, ModelDownloadError>& result) {
  if (result) return;
  // The look and the change share one lock, so a status set in between cannot be overwritten. Only
  // "Downloading" is replaced: the more precise text of a failed transfer, or the state after a
  // cancel, stays.
  std::unique_lock write(models_mutex_);
  auto it = models_.find(name);
  if (it != models_.end() && it->second.status.kind == ModelStatus::Kind::Downloading) {
    it->second.status = ModelStatus::failed(result.error().message());
  }
}

// One transfer's counters, shared by the head and piece handlers.
struct ModelManager::Transfer {
  std::FILE* file = nullptr;
  // Serves as the stream's own buffer, so it must outlive the open file; the destructor closes the
  // file before the members are destroyed.
  std::vector<char> buffer;
  int status = 0;
  // Size of the whole file including resumed bytes, or 0 when a full response announces no length.
  std::uint64_t total = 0;
  // Bytes in the part file including those resumed; `start_count` remembers where this transfer
  // began, so that the average speed counts only new bytes.
  std::uint64_t count = 0;
  std::uint64_t start_count = 0;
  std::uint64_t since_report = 0;
  std::uint8_t last_percent = 0;
  sync::SteadyTime started{};
  sync::SteadyTime last_report{};
  bool cancelled = false;
  // Set by a handler before it returns false. It is looked at ahead of the stream's own result,
  // because it names the actual cause.
  std::optional<std::string> failure;
  // The status a failure leaves; none: the status stays as it is.
  std::optional<std::string> failed_status;
  // A body that can never become the model: its part file is removed.
  bool drop_part = false;

  ~Transfer() { close(); }
  // Flushes and closes; false with errno set when the flush failed.
  bool close() {
    // May be called repeatedly: once the file is closed it does nothing and reports success.
    if (!file) return true;
    const bool flushed = std::fflush(file) == 0;
    std::fclose(file);
    file = nullptr;
    return flushed;
  }
};

// Streams the body into the part file in two handlers, one for the head and one for each piece,
// then sorts out how the stream ended. Except for a body that grows too large, the failures
// handled here leave the part file for a later resume.
std::expected<void, ModelDownloadError> ModelManager::transfer(const ModelDef& model, const std::string& url, const fs::path& part,
                                                               const ProgressCallback& progress) {
  const std::string& name = model.name;
  const SizeWindow window = size_window(model);
  std::uint64_t offset = 0;
  std::error_code ec;
  if (fs::exists(part, ec)) {
    const std::uint64_t size = fs::file_size(part, ec);
    if (!ec) {
      // The length of the part file is the resume point: its bytes are taken as the beginning of
      // the model and only the rest is requested.
      offset = size;
      if (size / kMiB > window.max_mib) {
        // More than the model can be: a part file of something else. Start again.
        if (fs::remove(part, ec); !ec) offset = 0;
      }
    }
  }

  http::ClientOptions options;
  options.connect_timeout = options_.connect_timeout;
  options.no_data_timeout = options_.no_data_timeout;
  options.total_timeout = options_.total_timeout;
  const http::HttpClient client(options);
  http::Request request{.url = url, .redirect_to_other_hosts = true};
  if (offset > 0) {
    log::info(kTarget, "Resuming download from byte {} ({:.1f} MB)", offset, mib(offset));
    // The open-ended range asks for everything from that byte on; a part file of 1048576 bytes
    // sends "bytes=1048576-".
    request.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
  }

  Transfer t;
  auto report = [&](bool complete, std::uint8_t step_percent) {
    const auto now = options_.clock->now();
    const double since_secs = std::chrono::duration<double>(now - t.last_report).count();
    const double start_secs = std::chrono::duration<double>(now - t.started).count();
    double speed = 0.0;
    // Speed covers the time since the previous report: 5 MiB in half a second gives 10 MB/s. If
    // the clock has not moved since then, the average over the whole transfer is used.
    if (since_secs > 0) {
      speed = mib(t.since_report) / since_secs;
    } else if (start_secs > 0) {
      speed = mib(t.count - t.start_count) / start_secs;
    }
    log::info(kTarget, "Download: {:.1f} MB / {:.1f} MB ({:.1f} MB/s)", mib(t.count), mib(t.total), speed);
    set_status(name, ModelStatus::downloading(complete ? 100 : step_percent));
    if (progress) progress(report_of(t.count, t.total, speed));
    t.last_percent = step_percent;
    t.last_report = now;
    t.since_report = 0;
  };
  // A body announced or grown past the window's maximum is not this model: it is refused, or no
  // longer written, rather than filling the disk with something that can never pass.
  auto too_large = [&](std::string failure) {
    // Returns false so that a handler can return this call directly and stop the stream.
    t.failure = std::string(kDownloadError) + ": " + failure;
    t.failed_status = std::string(kDownloadError);
    return false;
  };
  const std::string at_most = std::to_string(window.max_mib) + " MiB the model has at most";
  auto on_head = [&](const http::ResponseHead& head) {
    t.status = head.status;
    if (head.success()) {
      // A partial response announces only the remainder, so the bytes already stored are added: an
      // offset of 300 and a length of 700 are checked as 1000.
      const std::uint64_t announced = head.content_length.value_or(0) + (head.status == 206 ? offset : 0);
      if (head.content_length && announced > window.max_bytes()) {
        return too_large("the server announced " + std::to_string(announced) + " bytes, past the " + at_most);
      }
    }
    if (head.status == 206) {
      const std::uint64_t remaining = head.content_length.value_or(0);
      log::info(kTarget, "Server supports resume, {} MB remaining", remaining / kMiB);
      t.total = remaining + offset;
      std::error_code exists_ec;
      // Appending never creates the file: a part file gone since the request means starting over.
      t.file = fs::exists(part, exists_ec) ? std::fopen(part.c_str(), "ab") : nullptr;
      if (!t.file) {
        t.failure = "Failed to open file for append: " + std::string(exists_ec ? exists_ec.message() : std::strerror(errno ? errno : ENOENT));
        return false;
      }
      t.count = offset;
    } else if (!head.success()) {
      t.failure = "Download failed with status: " + http::status_text(head.status);
      return false;
    } else {
      if (offset > 0) log::warn(kTarget, "Server doesn't support resume, starting fresh download");
      t.total = head.content_length.value_or(0);
      // A full response starts at byte zero, so the old part file is truncated. Appending to it
      // would put the model's beginning after bytes that already hold it.
      t.file = std::fopen(part.c_str(), "wb");
      if (!t.file) {
        t.failure = "Failed to create file: " + os_error();
        return false;
      }
      t.count = 0;
    }
    log::info(kTarget, "Total size: {} MB", t.total / kMiB);
    t.buffer.resize(kWriteBuffer);
    // Must come before the first write to the stream, and the vector must not be resized
    // afterwards, because the stream keeps a pointer into it.
    std::setvbuf(t.file, t.buffer.data(), _IOFBF, t.buffer.size());
    t.started = t.last_report = options_.clock->now();
    t.start_count = t.count;
    if (progress) progress(report_of(t.count, t.total, 0.0));
    t.last_percent = report_percent(t.count, t.total);
    log::info(kTarget, "Starting at {:.1f} MB / {:.1f} MB", mib(t.count), mib(t.total));
    // Catches a cancel made while the connection was being set up, before any of the body is
    // written.
    if (cancel_requested(name)) {
      t.cancelled = true;
      return false;
    }
    return true;
  };
  auto on_chunk = [&](std::string_view piece) {
    // Tested before writing, so the part file does not pass the maximum. The file is dropped here
    // because its bytes belong to an oversized body, whereas a refusal at the head comes before
    // the file was touched.
    if (t.count + piece.size() > window.max_bytes()) {
      t.drop_part = true;
      return too_large("the body went past the " + at_most);
    }
    // Pieces gather in the large buffer first, so a full disk may show up at a later piece or only
    // at the final flush.
    if (std::fwrite(piece.data(), 1, piece.size(), t.file) != piece.size()) {
      t.failure = "Error writing to file: " + os_error();
      return false;
    }
    t.count += piece.size();
    t.since_report += piece.size();
    const auto step_percent = t.total == 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(std::min<std::uint64_t>(t.count * 100 / t.total, 100));
    const bool complete = t.count >= t.total;
    // Limits the reports to the end of the body, a new whole percent, or half a second since the
    // last one. On a 1000 MiB file that is one per 10 MiB, with the timer covering slow
    // connections.
    if (complete || step_percent > t.last_percent || options_.clock->now() - t.last_report >= std::chrono::milliseconds(500)) {
      report(complete, step_percent);
    }
    if (cancel_requested(name)) {
      t.cancelled = true;
      return false;
    }
    return true;
  };

  auto streamed = client.stream(request, on_head, on_chunk);
  if (t.cancelled) {
    // The request is held from the look through the status change, so a cancel command that comes
    // now waits for this exit.
    std::shared_lock cancel_read(cancel_mutex_);
    log::info(kTarget, "Download cancelled for model: {}", name);
    // The part file is closed but not deleted, so a download started after a cancel continues from
    // it.
    t.close();
    unmark(name);
    set_status(name, ModelStatus::not_downloaded());
    return std::unexpected(ModelDownloadError(ModelDownloadFailure::Cancelled, std::string(kCancelled)));
  }
  if (t.failure) {
    t.close();
    if (t.drop_part) fs::remove(part, ec);
    unmark(name);
    // Without a status of its own the entry stays at "Downloading", and the caller then replaces
    // it with the returned error's text.
    if (t.failed_status) set_status(name, ModelStatus::failed(*t.failed_status));
    return download_failed(*t.failure);
  }
  if (!streamed) {
    const auto& error = streamed.error();
    t.close();
    // No head means no byte was written in this attempt; the entry's status is again left to the
    // caller.
    if (!error.head_received) {
      unmark(name);
      return download_failed("Failed to start download: " + error.message);
    }
    if (error.kind == http::ErrorKind::TimedOut && error.no_data) {
      log::warn(kTarget, "Download timeout for {}: no data received for 30 seconds", name);
      unmark(name);
      set_status(name, ModelStatus::failed(std::string(kStalled)));
      return download_failed(std::string(kStalled));
    }
    log::error(kTarget, "Download error for {}: {}", name, error.message);
    // The status gets this short text for display, and the returned error adds the client's
    // message to it. The tests run in order, so a timeout is named as such even when no connection
    // was made.
    const std::string text = error.kind == http::ErrorKind::TimedOut ? "Connection timeout - Check your internet"
                             : error.not_connected                    ? "Connection failed - Check your internet"
                             : error.kind == http::ErrorKind::Transport ? "Stream interrupted - Network unstable"
                                                                        : "Download error";
    unmark(name);
    set_status(name, ModelStatus::failed(text));
    return download_failed(text + ": " + error.message);
  }
  // The last buffered bytes reach the file only here. If they cannot be written, the body arrived
  // complete but the file did not, so it must not go on to the checks below.
  if (!t.close()) {
    const std::string cause = os_error();
    unmark(name);
    return download_failed(cause);
  }
  log::info(kTarget, "Download completed for model: {}", name);
  if (t.total > 0 && t.count < t.total) {
    // The server ended the body early without an error: the part file waits for the next download.
    log::error(kTarget, "Download error for {}: the body ended at {} of {} bytes", name, t.count, t.total);
    unmark(name);
    set_status(name, ModelStatus::failed(std::string(kInterrupted)));
    return download_failed(std::string(kInterrupted) + ": the body ended at " + std::to_string(t.count) + " of " +
                           std::to_string(t.total) + " bytes");
  }
  // A body that ended as announced (or announced nothing) may still be far short of the model: a
  // server that sends no length, or the wrong length. Such a part file is no model yet and waits
  // for a resume.
  const std::uint64_t stored = fs::file_size(part, ec);
  // The size is taken from the disk and compared in whole MiB, so 899.9 MiB counts as 899 and
  // fails a minimum of 900.
  if (ec || stored / kMiB < window.min_mib) {
    log::error(kTarget, "Download error for {}: the body ended at {} bytes, below the {} MiB of the model", name, stored, window.min_mib);
    unmark(name);
    set_status(name, ModelStatus::failed(std::string(kInterrupted)));
    return download_failed(std::string(kInterrupted) + ": the body ended at " + std::to_string(stored) + " bytes, below the " +
                           std::to_string(window.min_mib) + " MiB the model has at least");
  }
  return finish(model, part, t.total, progress);
}

// Runs once the whole body is stored. The signature is checked before the move, so a file that
// fails it never reaches the final name through this path.
std::expected<void, ModelDownloadError> ModelManager::finish(const ModelDef& model, const fs::path& part, std::uint64_t total,
                                                             const ProgressCallback& progress) {
  const std::string& name = model.name;
  set_status(name, ModelStatus::downloading(100));
  if (progress) {
    DownloadProgress last = report_of(total, total, 0.0);
    // The percentage is set by hand: 100 for a known total, and 0 when the server announced none.
    last.percent = total == 0 ? 0 : 100;
    progress(last);
  }
  // Waits through the configured clock, so a replaced clock decides how long this takes; a pause
  // of zero is skipped.
  if (options_.settle_pause.count() > 0) options_.clock->sleep_for(options_.settle_pause);
  if (auto checked = check_signature(part); !checked) {
    log::error(kTarget, "Downloaded file failed validation: {}", checked.error());
    std::error_code ec;
    // A wrong signature cannot be repaired by fetching more bytes, so the part file is removed and
    // the next download starts from zero.
    fs::remove(part, ec);
    set_status(name, ModelStatus::failed("Validation failed: " + checked.error()));
    unmark(name);
    return download_failed("File validation failed: " + checked.error());
  }
  const fs::path path = models_dir_ / model.gguf_file;
  if (auto placed = recording::atomic_file::put_in_place(part, path); !placed) {
    unmark(name);
    return download_failed(placed.error().message());
  }
  // The status is set before the name is released, so a scan that still finds the name marked does
  // not return the model to a state read from disk too early.
  set_status(name, ModelStatus::available(), path);
  unmark(name);
  return {};
}

// The status text is the same for every report, including the one at 100 percent, so a listener
// cannot read completion from it.
void emit_downloading(host::Host& host, std::string_view model, const DownloadProgress& report) {
  host.emit("builtin-ai-download-progress", nlohmann::json{{"model", model},
                                                           {"progress", report.percent},
                                                           {"downloaded_mb", report.downloaded_mb},
                                                           {"total_mb", report.total_mb},
                                                           {"speed_mbps", report.speed_mbps},
                                                           {"status", "downloading"}});
}

// Looks only at the first four bytes. It recognises the file type and says nothing about the rest
// of the content.
std::expected<void, std::string> check_signature(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return std::unexpected(os_error());
  unsigned char magic[4] = {};
  const std::size_t read = std::fread(magic, 1, 4, f);
  std::fclose(f);
  // Files shorter than four bytes, empty ones included, are refused before the comparison, which
  // would otherwise look at bytes that were not read.
  if (read < 4) return std::unexpected(std::string("failed to fill whole buffer"));
  for (std::string_view accepted : {"GGUF", "ggla", "ggml", "ggjt"}) {
    if (std::memcmp(magic, accepted.data(), 4) == 0) return {};
  }
  // The bytes are printed as decimal numbers, because they may not be printable: a web page saved
  // in place of the model, starting with "<htm", is reported as [60, 104, 116, 109].
  return std::unexpected("Invalid model file: magic number [" + std::to_string(magic[0]) + ", " + std::to_string(magic[1]) + ", " +
                         std::to_string(magic[2]) + ", " + std::to_string(magic[3]) + "] doesn't match GGUF/GGML");
}

}  // namespace brisel_core::onboarding::builtin_ai::manager
