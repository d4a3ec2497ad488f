// The download half of WhisperEngine: model files from the hub into the models folder.
//
// A download writes "<file>.part" beside the model and only a checked file is renamed over the
// model's name, so a failed, cancelled or interrupted download never destroys a good model nor
// leaves a partial file under the final name. A transfer that ends early (cut, stalled, refused)
// keeps the part with its record (download_part.h), and the next download continues it with a
// Range request; a part that holds what is not the file (more than the host announced, a digest
// other than it stated, a whole file that is no model) is removed, as is a cancelled download's.
// Only the task that reserved a model's registry entry removes it, and the rename happens under
// the registry lock while the entry is still its own, so the next download of that model cannot
// start writing the same ".part" before it.
#include <algorithm>
#include <cstring>
#include <fstream>

#include "log/log.h"
#include "parakeet_engine/download_checks.h"
#include "recording/atomic_file.h"
#include "text/unicode.h"
#include "whisper_engine/download_part.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::whisper_engine::whisper_engine {
namespace fs = std::filesystem;
namespace {

// The models that can be downloaded, in the hub's order.
constexpr std::string_view kDownloadable[] = {
    "tiny",      "base",      "small",      "medium",      "large-v3",      "large-v3-turbo",
    "tiny-q5_1", "base-q5_1", "small-q5_1", "medium-q5_0", "large-v3-q5_0", "large-v3-turbo-q5_0",
};

fs::path model_file(const fs::path& dir, const std::string& name) { return dir / ("ggml-" + name + ".bin"); }
fs::path part_file(const fs::path& dir, const std::string& name) { return dir / ("ggml-" + name + ".bin.part"); }

void remove_file(const fs::path& path, const char* failed, const char* done) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  if (fs::remove(path, ec); ec) {
    brisel_core::log::warn(kTarget, fmt::runtime(failed), ec.message());
  } else {
    brisel_core::log::info(kTarget, fmt::runtime(done), path.string());
  }
}

// The size and header test of a finished file.
std::expected<void, std::string> check_downloaded_file(const std::string& name, const fs::path& file) {
  if (auto header = validate_model_file(file); !header) return header;
  const CatalogueEntry* entry = find_catalogue_entry(name);
  if (!entry) return std::unexpected("Unsupported model for download validation: " + name);
  std::error_code ec;
  const std::uint64_t size = fs::file_size(file, ec);
  if (ec) return std::unexpected("Failed to read downloaded model file metadata: " + ec.message());
  const std::uint64_t minimum = minimum_size_bytes(*entry);
  if (size < minimum) {
    return std::unexpected("Downloaded model file is too small: " + std::to_string(size) + " bytes (expected at least " +
                           std::to_string(minimum) + " bytes)");
  }
  return {};
}

void remove_failed_part(const fs::path& part) {
  remove_file(part, "Failed to clean up failed download file: {}", "Cleaned up failed download file: {}");
  remove_part(part);
}

std::uint64_t present_size(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// One download's transfer into its partial file: from where the bytes already there end when the
// host ties them to the same file (the size and digest it gave before, and If-Range on its
// validator), else the whole file from its first byte.
class PartTransfer {
 public:
  using Report = std::function<void(std::uint8_t)>;
  PartTransfer(std::string url, fs::path part, std::uint64_t most, const brisel_core::sync::CancelToken& token,
               const std::function<std::chrono::steady_clock::time_point()>& now, Report report, const ProgressCallback& first)
      : url_(std::move(url)), part_(std::move(part)), most_(most), token_(token), now_(now), report_(std::move(report)), first_(first) {}

  std::expected<void, DownloadError> run(const brisel_core::http::HttpClient& client) {
    std::uint64_t have = present_size(part_);
    record_ = read_part_record(part_).value_or(PartRecord{});
    if (have > most_ || (record_.total != 0 && have > record_.total)) have = 0;
    auto fetched = fetch(client, have);
    if (!restart_) return fetched;
    // The bytes there belong to another file than the host serves now: it is fetched whole.
    brisel_core::log::info(kTarget, "The partial download {} is not of the file the host serves now; starting over", part_.string());
    restart_ = false;
    record_ = {};
    return fetch(client, 0);
  }

  // The file as it ended against what the host said of it: its size, and its digest when it stated one.
  std::expected<void, DownloadError> check_whole() {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(part_, ec);
    if (ec) return std::unexpected(DownloadError::failure("Failed to read downloaded model file metadata: " + ec.message()));
    if (record_.total != 0 && size != record_.total) {
      resumable_ = size < record_.total;
      return std::unexpected(DownloadError::failure("Download ended at " + std::to_string(size) + " of " + std::to_string(record_.total) +
                                                    " bytes; the next download continues from there"));
    }
    if (record_.sha256.empty()) return {};
    auto digest = file_sha256(part_, token_);
    if (!digest) return std::unexpected(DownloadError::failure("Failed to read downloaded model file: " + digest.error()));
    if (!*digest) return std::unexpected(DownloadError::cancellation());
    if (**digest != record_.sha256) {
      resumable_ = false;
      return std::unexpected(DownloadError::failure("Downloaded model file does not match the digest its host stated (sha256 " + **digest +
                                                    ", stated " + record_.sha256 + ")"));
    }
    return {};
  }

  // Whether the partial file may be continued: false once it holds bytes that are not the file's.
  bool resumable() const { return resumable_; }

 private:
  std::expected<void, DownloadError> fetch(const brisel_core::http::HttpClient& client, std::uint64_t from) {
    offset_ = from;
    failure_.reset();
    brisel_core::http::Request request{.url = url_, .redirect_to_other_hosts = true};
    // The hub states the file's digest on its redirect to the storage that serves it; the first
    // statement is the hub's own.
    request.on_redirect = [this](const brisel_core::http::ResponseHead& hop) {
      if (hop_digest_.empty()) hop_digest_ = stated_sha256(hop);
    };
    if (from > 0) {
      request.headers.push_back({"Range", "bytes=" + std::to_string(from) + "-"});
      if (!record_.validator.empty()) request.headers.push_back({"If-Range", record_.validator});
    }
    auto streamed = client.stream(
        request, [this](const brisel_core::http::ResponseHead& head) { return on_head(head); },
        [this](std::string_view chunk) { return on_chunk(chunk); }, &token_);
    if (file_.is_open()) {
      file_.close();
      if (!file_ && !failure_) failure_ = DownloadError::failure("Failed to flush file: " + std::string(std::strerror(errno)));
    }
    if (failure_) return std::unexpected(*failure_);
    if (restart_ || already_whole_) return {};
    if (!streamed) {
      const auto& error = streamed.error();
      if (error.kind == brisel_core::http::ErrorKind::Cancelled) return std::unexpected(DownloadError::cancellation());
      return std::unexpected(DownloadError::failure((error.head_received ? "Failed to read chunk: " : "Failed to start download: ") +
                                                    error.message));
    }
    return {};
  }

  bool fail(DownloadError error) {
    failure_ = std::move(error);
    return false;
  }

  bool start_over() {
    restart_ = true;
    return false;
  }

  bool on_head(const brisel_core::http::ResponseHead& head) {
    namespace checks = parakeet_engine::parakeet_engine;
    std::string digest = hop_digest_.empty() ? stated_sha256(head) : hop_digest_;
    std::uint64_t total = 0;
    bool append = false;
    if (head.status == 206 && offset_ > 0) {
      // Only the rest of the same file continues the bytes there.
      auto range = head.header("content-range") ? checks::parse_content_range(*head.header("content-range"))
                                                : std::expected<checks::ContentRange, std::string>(std::unexpected(std::string()));
      if (!range || range->kind != checks::ContentRange::Kind::Satisfied || range->start != offset_ || range->end + 1 != range->total ||
          (head.content_length && *head.content_length != range->total - offset_)) {
        return start_over();
      }
      total = range->total;
      if ((record_.total != 0 && record_.total != total) || (!record_.sha256.empty() && !digest.empty() && digest != record_.sha256)) {
        return start_over();
      }
      if (digest.empty()) digest = record_.sha256;
      append = true;
    } else if (head.status == 416 && offset_ > 0) {
      // Nothing is left to send: the bytes there are the whole file when its size is theirs.
      auto range = head.header("content-range") ? checks::parse_content_range(*head.header("content-range"))
                                                : std::expected<checks::ContentRange, std::string>(std::unexpected(std::string()));
      if (!range || range->kind != checks::ContentRange::Kind::Unsatisfied || range->total != offset_ ||
          (record_.total != 0 && record_.total != offset_)) {
        return start_over();
      }
      already_whole_ = true;
      if (record_.total == 0) record_.total = offset_;
      return false;
    } else if (head.success()) {
      total = head.content_length.value_or(0);
      if (offset_ > 0) brisel_core::log::info(kTarget, "The host sent {} whole again; the download starts over", url_);
    } else {
      return fail(DownloadError::failure("Download failed with status: " + brisel_core::http::status_text(head.status)));
    }
    if (total > most_) {
      return fail(DownloadError::failure("Download is larger than the " + std::to_string(most_) + " bytes the model can be"));
    }
    file_.open(part_, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (!file_) {
      resumable_ = append;
      return fail(DownloadError::failure("Failed to create file: " + std::string(std::strerror(errno))));
    }
    // Recorded before a byte is written, so the bytes are never of another file than the record says.
    const std::string validator = validator_of(head);
    const PartRecord record{total, digest, validator.empty() && append ? record_.validator : validator};
    if (record != record_) {
      if (auto written = write_part_record(part_, record); !written) {
        file_.close();
        resumable_ = false;
        return fail(DownloadError::failure("Failed to create file: " + written.error()));
      }
      record_ = record;
    }
    received_ = append ? offset_ : 0;
    last_report_ = now_();
    last_percent_ = percent();
    if (first_) first_(static_cast<std::uint8_t>(last_percent_));
    return true;
  }

  bool on_chunk(std::string_view chunk) {
    if (token_.is_cancelled()) return fail(DownloadError::cancellation());
    const std::uint64_t limit = record_.total != 0 ? record_.total : most_;
    if (received_ + chunk.size() > limit) {
      resumable_ = false;
      return fail(DownloadError::failure(record_.total != 0
                                             ? "Download sent more than the " + std::to_string(limit) + " bytes it announced"
                                             : "Download is larger than the " + std::to_string(limit) + " bytes the model can be"));
    }
    file_.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!file_) return fail(DownloadError::failure("Failed to write chunk to file: " + std::string(std::strerror(errno))));
    received_ += chunk.size();
    const unsigned now_percent = percent();
    const auto now = now_();
    if (now_percent > last_percent_ || now_percent == 100 || now - last_report_ >= std::chrono::seconds(2)) {
      report_(static_cast<std::uint8_t>(now_percent));
      last_percent_ = now_percent;
      last_report_ = now;
    }
    return true;
  }

  unsigned percent() const {
    if (record_.total == 0) return 0;
    return static_cast<unsigned>(std::min(static_cast<double>(received_) / static_cast<double>(record_.total) * 100.0, 255.0));
  }

  const std::string url_;
  const fs::path part_;
  const std::uint64_t most_;
  const brisel_core::sync::CancelToken& token_;
  const std::function<std::chrono::steady_clock::time_point()>& now_;
  const Report report_;
  const ProgressCallback& first_;

  PartRecord record_{};
  std::string hop_digest_{};
  std::uint64_t offset_ = 0;
  std::uint64_t received_ = 0;
  unsigned last_percent_ = 0;
  std::chrono::steady_clock::time_point last_report_{};
  std::ofstream file_{};
  std::optional<DownloadError> failure_{};
  bool restart_ = false;
  bool already_whole_ = false;
  bool resumable_ = true;
};

}  // namespace

std::expected<void, DownloadError> WhisperEngine::download_model(const std::string& name, const ModelHub& hub, ProgressCallback progress) {
  brisel_core::log::info(kTarget, "Starting download for model: {}", name);
  if (std::find(std::begin(kDownloadable), std::end(kDownloadable), name) == std::end(kDownloadable)) {
    return std::unexpected(DownloadError::failure("Unsupported model: " + name));
  }
  const std::string url =
      brisel_core::http::join_url(hub.base_url, hub.account + "/whisper.cpp/resolve/main/ggml-" + name + ".bin");
  return download_model_from_url(name, url, std::move(progress));
}

std::expected<std::shared_ptr<ActiveDownload>, std::string> WhisperEngine::reserve_active_download(const std::string& name) {
  std::lock_guard registry(active_downloads_mutex_);
  if (active_downloads_.contains(name)) return std::unexpected("Download already in progress for model: " + name);
  auto entry = std::make_shared<ActiveDownload>();
  active_downloads_.emplace(name, entry);
  return entry;
}

std::expected<void, DownloadError> WhisperEngine::download_model_from_url(const std::string& name, const std::string& url,
                                                                          ProgressCallback progress) {
  // Names become file names: only catalogue names are downloaded.
  if (!find_catalogue_entry(name)) return std::unexpected(DownloadError::failure("Unsupported model: " + name));
  auto owner = reserve_active_download(name);
  if (!owner) return std::unexpected(DownloadError::failure(owner.error()));
  // Whatever happens below, a cancel request waiting on the signal is never left hanging.
  struct CloseSignal {
    std::shared_ptr<ActiveDownload> owner;
    ~CloseSignal() { owner->cleanup_done.close(); }
  } close_signal{*owner};
  const fs::path part = part_file(models_dir_, name);
  return finish_download(name, *owner, part, download_model_with_owner(name, url, part, *owner, progress));
}

WhisperEngine::Transferred WhisperEngine::download_model_with_owner(const std::string& name, const std::string& url, const fs::path& part,
                                                                   const std::shared_ptr<ActiveDownload>& owner, const ProgressCallback& progress) {
  const auto& token = owner->cancel_token;
  if (token.is_cancelled()) return {std::unexpected(DownloadError::cancellation())};
  std::error_code ec;
  if (!fs::exists(models_dir_, ec)) {
    fs::create_directories(models_dir_, ec);
    if (ec) return {std::unexpected(DownloadError::failure("Failed to create models directory: " + ec.message()))};
  }
  set_status(name, ModelStatus::downloading(0));
  const std::uint64_t most = most_download_bytes(*find_catalogue_entry(name));
  const brisel_core::http::HttpClient client(options_.download_limits(most));
  PartTransfer transfer(url, part, most, token, options_.now, [&](std::uint8_t percent) {
    std::unique_lock map(available_models_.mutex);
    if (auto it = available_models_.value.find(name); it != available_models_.value.end()) it->second.status = ModelStatus::downloading(percent);
    if (progress) progress(percent);
  }, progress);
  auto fetched = transfer.run(client);
  if (!fetched) return {std::unexpected(fetched.error()), transfer.resumable()};
  {
    std::unique_lock map(available_models_.mutex);
    if (auto it = available_models_.value.find(name); it != available_models_.value.end()) it->second.status = ModelStatus::downloading(100);
  }
  if (progress) progress(100);
  if (token.is_cancelled()) return {std::unexpected(DownloadError::cancellation())};
  // The whole file, resumed or not, is the file the host described.
  if (auto checked = transfer.check_whole(); !checked) return {std::unexpected(checked.error()), transfer.resumable()};
  return {{}};
}

bool WhisperEngine::owns_entry(const std::string& name, const std::shared_ptr<ActiveDownload>& owner) const {
  auto it = active_downloads_.find(name);
  return it != active_downloads_.end() && it->second == owner;
}

std::expected<void, DownloadError> WhisperEngine::finish_download(const std::string& name, const std::shared_ptr<ActiveDownload>& owner,
                                                                  const fs::path& part, Transferred transferred) {
  const auto& token = owner->cancel_token;
  auto result = std::move(transferred.result);
  // A transfer that ended early keeps its bytes for the next download; a file that is whole and
  // still not a model can never become one.
  bool keep_part = transferred.resumable;
  const fs::path final_file = model_file(models_dir_, name);
  {
    std::lock_guard registry(active_downloads_mutex_);
    if (!owns_entry(name, owner)) {
      brisel_core::log::warn(kTarget, "Download owner for {} was no longer active during finalization", name);
      owner->cleanup_done.set();
      return result;
    }
  }
  if (result && !token.is_cancelled()) {
    if (auto checked = check_downloaded_file(name, part); !checked) {
      result = std::unexpected(DownloadError::failure(checked.error()));
      keep_part = false;
    }
  }
  if (!result && !token.is_cancelled() && !keep_part) remove_failed_part(part);

  bool cancelled = false, removed = false;
  {
    std::lock_guard registry(active_downloads_mutex_);
    if (owns_entry(name, owner)) {
      if (token.is_cancelled()) {
        cancelled = true;
      } else {
        if (result) {
          // Only a checked file replaces the model, and only while the entry is still ours.
          if (auto placed = brisel_core::recording::atomic_file::put_in_place(part, final_file); !placed) {
            result = std::unexpected(DownloadError::failure("Failed to move downloaded model into place: " + placed.error().message()));
          }
        }
        active_downloads_.erase(name);
        removed = true;
      }
    } else {
      brisel_core::log::warn(kTarget, "Download owner for {} was no longer active during finalization", name);
      cancelled = token.is_cancelled();
    }
  }
  if (!result && removed && !keep_part) remove_failed_part(part);
  if (result && removed) remove_part(part);  // the record; the part is the model now

  if (cancelled) {
    result = std::unexpected(DownloadError::cancellation());
    remove_file(part, "Failed to clean up cancelled download file: {}", "Cleaned up cancelled download file: {}");
    remove_part(part);
    const ModelStatus kept = status_of_installed_file(name);
    std::lock_guard registry(active_downloads_mutex_);
    std::unique_lock map(available_models_.mutex);
    if (owns_entry(name, owner)) {
      if (auto it = available_models_.value.find(name); it != available_models_.value.end()) it->second.status = kept;
      active_downloads_.erase(name);
    } else {
      brisel_core::log::warn(kTarget, "Download owner for {} was no longer active during cancellation cleanup", name);
    }
  } else if (removed) {
    if (result) {
      set_status(name, ModelStatus::available(), final_file);
    } else {
      set_status(name, status_of_installed_file(name));
    }
  }
  owner->cleanup_done.set();
  return result;
}

ModelStatus WhisperEngine::status_of_installed_file(const std::string& name) const {
  const CatalogueEntry* entry = find_catalogue_entry(name);
  return entry ? file_status(*entry, models_dir_ / entry->file) : ModelStatus::missing();
}

void WhisperEngine::set_status(const std::string& name, ModelStatus status, std::optional<fs::path> path) {
  std::unique_lock map(available_models_.mutex);
  auto it = available_models_.value.find(name);
  if (it == available_models_.value.end()) return;
  it->second.status = std::move(status);
  if (path) it->second.path = *path;
}

std::expected<CancelDownloadOutcome, std::string> WhisperEngine::cancel_download_with_timeout(const std::string& name,
                                                                                             std::chrono::milliseconds timeout) {
  brisel_core::log::info(kTarget, "Cancelling download for model: {}", name);
  std::shared_ptr<ActiveDownload> entry;
  {
    std::lock_guard registry(active_downloads_mutex_);
    auto it = active_downloads_.find(name);
    if (it == active_downloads_.end()) return CancelDownloadOutcome::Cancelled;
    entry = it->second;
  }
  entry->cancel_token.cancel();
  switch (entry->cleanup_done.wait_for(timeout)) {
    case CompletionSignal::Wait::Done: return CancelDownloadOutcome::Cancelled;
    case CompletionSignal::Wait::TimedOut: return CancelDownloadOutcome::Pending;
    case CompletionSignal::Wait::Closed: break;
  }
  return std::unexpected("Download worker ended before completing cancellation cleanup");
}

std::expected<std::string, std::string> WhisperEngine::delete_model(const std::string& name) {
  brisel_core::log::info(kTarget, "Attempting to delete model: {}", name);
  auto info = model_info(name);
  if (!info) return std::unexpected("Model '" + name + "' not found");
  brisel_core::log::info(kTarget, "Model '{}' has status: {}", name, info->status.debug());
  const bool was_available = info->status.is(ModelStatus::Kind::Available);
  if (was_available) {
    brisel_core::log::info(kTarget, "Deleting available model '{}' (for cleanup)", name);
  } else if (info->status.is(ModelStatus::Kind::Corrupted)) {
    brisel_core::log::info(kTarget, "Deleting corrupted model '{}' (file size: {} bytes, expected min: {} bytes)", name,
                           info->status.file_size, info->status.expected_min_size);
  } else {
    return std::unexpected("Can only delete corrupted or available models. Model '" + name + "' has status: " + info->status.debug());
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(info->path, ec))) {
    brisel_core::log::warn(kTarget, "File '{}' does not exist, nothing to delete", info->path.string());
  } else {
    if (fs::remove(info->path, ec); ec) return std::unexpected("Failed to delete file '" + info->path.string() + "': " + ec.message());
    if (was_available) {
      brisel_core::log::info(kTarget, "Successfully deleted available model file: {}", info->path.string());
    } else {
      brisel_core::log::info(kTarget, "Successfully deleted corrupted file: {}", info->path.string());
    }
  }
  set_status(name, ModelStatus::missing());
  return was_available ? "Successfully deleted model '" + name + "'" : "Successfully deleted corrupted model '" + name + "'";
}

}  // namespace app_lib::whisper_engine::whisper_engine
