// The download half of WhisperEngine: model files from the hub into the models folder.
//
// A download writes "<file>.part" beside the model and only a checked file is renamed over the
// model's name, so a failed, cancelled or interrupted download never destroys a good model nor
// leaves a partial file under the final name. Only the task that reserved a model's registry
// entry removes it, and the rename happens under the registry lock while the entry is still its
// own, so the next download of that model cannot start writing the same ".part" before it.
#include <algorithm>
#include <cstring>
#include <fstream>

#include "log/log.h"
#include "recording/atomic_file.h"
#include "text/unicode.h"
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
  auto transferred = download_model_with_owner(name, url, part, *owner, progress);
  return finish_download(name, *owner, part, std::move(transferred));
}

std::expected<void, DownloadError> WhisperEngine::download_model_with_owner(const std::string& name, const std::string& url,
                                                                            const fs::path& part, const std::shared_ptr<ActiveDownload>& owner,
                                                                            const ProgressCallback& progress) {
  const auto& token = owner->cancel_token;
  if (token.is_cancelled()) return std::unexpected(DownloadError::cancellation());
  std::error_code ec;
  if (!fs::exists(models_dir_, ec)) {
    fs::create_directories(models_dir_, ec);
    if (ec) return std::unexpected(DownloadError::failure("Failed to create models directory: " + ec.message()));
  }
  set_status(name, ModelStatus::downloading(0));

  std::optional<DownloadError> failure;
  std::ofstream file;
  std::uint64_t total = 0, received = 0;
  unsigned last_percent = 0;
  auto last_report = options_.now();

  auto report = [&](std::uint8_t percent) {
    std::unique_lock map(available_models_.mutex);
    if (auto it = available_models_.value.find(name); it != available_models_.value.end()) it->second.status = ModelStatus::downloading(percent);
    if (progress) progress(percent);
  };
  auto on_head = [&](const brisel_core::http::ResponseHead& head) {
    if (!head.success()) {
      failure = DownloadError::failure("Download failed with status: " + brisel_core::http::status_text(head.status));
      return false;
    }
    total = head.content_length.value_or(0);
    file.open(part, std::ios::binary | std::ios::trunc);
    if (!file) {
      failure = DownloadError::failure("Failed to create file: " + std::string(std::strerror(errno)));
      return false;
    }
    last_report = options_.now();
    if (progress) progress(0);
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    if (token.is_cancelled()) {
      failure = DownloadError::cancellation();
      return false;
    }
    file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!file) {
      failure = DownloadError::failure("Failed to write chunk to file: " + std::string(std::strerror(errno)));
      return false;
    }
    received += chunk.size();
    unsigned percent = 0;
    if (total != 0) percent = static_cast<unsigned>(std::min(static_cast<double>(received) / static_cast<double>(total) * 100.0, 255.0));
    const auto now = options_.now();
    if (percent > last_percent || percent == 100 || now - last_report >= std::chrono::seconds(2)) {
      report(static_cast<std::uint8_t>(percent));
      last_percent = percent;
      last_report = now;
    }
    return true;
  };

  auto streamed = options_.http->stream(brisel_core::http::Request{.url = url, .redirect_to_other_hosts = true}, on_head, on_chunk, &token);
  if (!streamed) {
    if (failure) return std::unexpected(*failure);
    const auto& error = streamed.error();
    if (error.kind == brisel_core::http::ErrorKind::Cancelled) return std::unexpected(DownloadError::cancellation());
    return std::unexpected(DownloadError::failure((error.head_received ? "Failed to read chunk: " : "Failed to start download: ") +
                                                  error.message));
  }
  {
    std::unique_lock map(available_models_.mutex);
    if (auto it = available_models_.value.find(name); it != available_models_.value.end()) it->second.status = ModelStatus::downloading(100);
  }
  if (progress) progress(100);
  file.flush();
  if (!file) return std::unexpected(DownloadError::failure("Failed to flush file: " + std::string(std::strerror(errno))));
  file.close();
  if (token.is_cancelled()) return std::unexpected(DownloadError::cancellation());
  return {};
}

bool WhisperEngine::owns_entry(const std::string& name, const std::shared_ptr<ActiveDownload>& owner) const {
  auto it = active_downloads_.find(name);
  return it != active_downloads_.end() && it->second == owner;
}

std::expected<void, DownloadError> WhisperEngine::finish_download(const std::string& name, const std::shared_ptr<ActiveDownload>& owner,
                                                                  const fs::path& part, std::expected<void, DownloadError> result) {
  const auto& token = owner->cancel_token;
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
    if (auto checked = check_downloaded_file(name, part); !checked) result = std::unexpected(DownloadError::failure(checked.error()));
  }
  if (!result && !token.is_cancelled()) remove_file(part, "Failed to clean up failed download file: {}", "Cleaned up failed download file: {}");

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
  if (!result && removed) remove_file(part, "Failed to clean up failed download file: {}", "Cleaned up failed download file: {}");

  if (cancelled) {
    result = std::unexpected(DownloadError::cancellation());
    remove_file(part, "Failed to clean up cancelled download file: {}", "Cleaned up cancelled download file: {}");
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
