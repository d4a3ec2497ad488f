#include "parakeet_engine/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "parakeet_engine/download_checks.h"
#include "recording/atomic_file.h"

namespace app_lib::parakeet_engine::parakeet_engine {
namespace {

namespace fs = std::filesystem;
namespace http = brisel_core::http;
using brisel_core::sync::SteadyTime;

constexpr double kMiB = 1'048'576.0;
constexpr std::size_t kWriteBuffer = 8u * 1024 * 1024;
constexpr auto kReportInterval = std::chrono::milliseconds(500);

std::string os_error(int code) { return std::generic_category().message(code); }

DownloadError failure(std::string message) { return DownloadError::failure(std::move(message)); }

bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

// The size of `path` with links followed; 0 when there is no such file.
std::expected<std::uint64_t, std::string> present_file_size(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return static_cast<std::uint64_t>(info.st_size);
  if (errno == ENOENT) return 0;
  return std::unexpected(os_error(errno));
}

// A complete artifact file takes its name only once it is whole and on the disk, so the name is
// never half a model; until then its bytes lie under this name beside it, which is also where
// the next attempt resumes.
fs::path partial_path(const fs::path& file) {
  fs::path partial = file;
  partial += kPartialSuffix;
  return partial;
}

// The whole file `partial` takes the artifact's name. Something that came to that name meanwhile
// is not replaced: of the catalogue's size it is taken as the artifact, else the download fails.
std::expected<void, DownloadError> put_in_place(const fs::path& partial, const fs::path& file, const ArtifactSpec& artifact) {
  namespace atomic_file = brisel_core::recording::atomic_file;
  auto placed = atomic_file::put_in_place(partial, file, atomic_file::Replace::Never);
  if (placed) return {};
  if (placed.error() == std::errc::file_exists) {
    if (auto there = present_file_size(file); there && *there == artifact.size) {
      std::error_code ignored;
      fs::remove(partial, ignored);
      return {};
    }
  }
  return std::unexpected(failure("Failed to put " + artifact.name + " in place: " + placed.error().message()));
}

// The bytes of the artifact kept from an earlier attempt, under the partial name. A file of the
// wrong size under the artifact's own name (an earlier version wrote there directly) is moved to
// the partial name when it is the longer start of the file, else removed: it is not the artifact.
std::expected<std::uint64_t, std::string> resume_point(const fs::path& file, const ArtifactSpec& artifact) {
  const fs::path partial = partial_path(file);
  auto at_name = present_file_size(file);
  if (!at_name) return at_name;
  auto kept = present_file_size(partial);
  if (!kept) return kept;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) {
    if (*at_name < artifact.size && *at_name >= *kept) {
      fs::rename(file, partial, ec);
      if (ec) return std::unexpected(ec.message());
      return *at_name;
    }
    fs::remove(file, ec);
    if (ec) return std::unexpected(ec.message());
  }
  return *kept;
}

// One artifact's file behind the download's own write buffer, so that what is buffered can be
// kept (flushed) or dropped as each way of ending asks.
class BufferedFile {
 public:
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Empty on success, else the system's reason.
  std::string open(const fs::path& path, bool append) {
    fd_ = append ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return os_error(errno);
    struct stat info {};
    end_ = append && ::fstat(fd_, &info) == 0 ? static_cast<off_t>(info.st_size) : 0;
    buffer_.reserve(kWriteBuffer);
    return {};
  }
  bool is_open() const { return fd_ >= 0; }
  // Buffers `data`, writing the buffer out first when it would overflow.
  std::string write(std::string_view data) {
    if (buffer_.size() + data.size() > kWriteBuffer) {
      if (auto failed = flush(); !failed.empty()) return failed;
    }
    if (data.size() >= kWriteBuffer) return put(data);
    buffer_.append(data);
    return {};
  }
  std::string flush() {
    auto failed = put(buffer_);
    buffer_.clear();
    return failed;
  }
  // What was written, on the disk: the next attempt resumes from it, so it must be what it says.
  std::string sync() {
    while (::fsync(fd_) != 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL) return {};
      return os_error(errno);
    }
    return {};
  }
  std::string close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return os_error(errno);
    return {};
  }

 private:
  // Writes `data` at the end and has the system start putting it on the disk now, while the next
  // bytes come in. The file is synced whole before it takes its name; left to that sync alone, the
  // disk would start on a large model only once its last byte had arrived, and the download would
  // take the network's time and then the disk's. Only a hint: a file system that cannot start it
  // early (or fails to) leaves it to that sync, which reports any failure.
  std::string put(std::string_view data) {
    auto failed = write_all(data);
    if (!failed.empty() || data.empty()) return failed;
    (void)::sync_file_range(fd_, end_, static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
    end_ += static_cast<off_t>(data.size());
    return {};
  }
  std::string write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  int fd_ = -1;
  off_t end_ = 0;  // where the next write lands
  std::string buffer_;
};

// The counters of one download and its progress reports.
class Progress {
 public:
  Progress(const TransferJob& job, std::uint64_t total)
      : job_(job), total_(total), started_(job.clock->now()), last_report_(started_) {}

  std::uint64_t downloaded = 0;
  std::uint64_t streamed = 0;             // bytes received in this run
  std::uint64_t since_report = 0;         // bytes received since the last report
  std::uint64_t total() const { return total_; }

  // A report outside the stream (a complete or resumed file): speed 0, never held back.
  void report_now() { report(percent(), 0.0); }

  // A report after a chunk: only on a new percent, after half a second, or at a file's end.
  void report_streaming(bool file_complete) {
    const std::uint8_t p = percent();
    const SteadyTime now = job_.clock->now();
    if (!(p > last_percent_ || now - last_report_ >= kReportInterval || file_complete)) return;
    const double seconds = std::chrono::duration<double>(now - last_report_).count();
    report(p, seconds > 0 ? static_cast<double>(since_report) / kMiB / seconds : 0.0);
  }

  DownloadProgress final_report() const {
    const double seconds = std::chrono::duration<double>(job_.clock->now() - started_).count();
    return DownloadProgress{.downloaded_bytes = total_,
                            .total_bytes = total_,
                            .downloaded_mb = static_cast<double>(total_) / kMiB,
                            .total_mb = static_cast<double>(total_) / kMiB,
                            .speed_mbps = seconds > 0 ? static_cast<double>(streamed) / kMiB / seconds : 0.0,
                            .progress = static_cast<std::uint8_t>(total_ == 0 ? 0 : 100)};
  }

 private:
  // Whole percent, held at 99 until the final report.
  std::uint8_t percent() const {
    if (total_ == 0) return 0;
    const double share = std::min(100.0, static_cast<double>(downloaded) / static_cast<double>(total_) * 100.0);
    return static_cast<std::uint8_t>(std::min(99.0, std::floor(share)));
  }

  void report(std::uint8_t p, double speed) {
    const DownloadProgress record{.downloaded_bytes = downloaded,
                                  .total_bytes = total_,
                                  .downloaded_mb = static_cast<double>(downloaded) / kMiB,
                                  .total_mb = total_ == 0 ? 0.0 : static_cast<double>(total_) / kMiB,
                                  .speed_mbps = speed,
                                  .progress = p};
    if (job_.progress && *job_.progress) (*job_.progress)(record);
    if (job_.set_status) job_.set_status(p);
    last_percent_ = p;
    last_report_ = job_.clock->now();
    since_report = 0;
  }

  const TransferJob& job_;
  const std::uint64_t total_;
  const SteadyTime started_;
  SteadyTime last_report_;
  std::uint8_t last_percent_ = 0;
};

// One request for one artifact and what became of it.
class ArtifactFetch {
 public:
  ArtifactFetch(const TransferJob& job, const ArtifactSpec& artifact, Progress& progress, const http::HttpClient& client)
      : job_(job), artifact_(artifact), progress_(progress), client_(client), path_(job.folder / artifact.name),
        partial_(partial_path(path_)), url_(artifact_url(job.base_url, artifact.name)) {}

  // Fetches the file, resuming at `present` when it is shorter than the catalogue size.
  std::expected<void, DownloadError> run(std::uint64_t present) {
    std::optional<std::uint64_t> offset;
    if (present > 0 && present < artifact_.size) offset = present;
    auto first = request(offset, false);
    if (first || !refused_range_) return first;
    // The host refused the range but knows the file at its catalogue size: fetch it whole.
    return request(std::nullopt, true);
  }

 private:
  std::expected<void, DownloadError> request(std::optional<std::uint64_t> offset, bool full_only) {
    offset_ = offset;
    full_only_ = full_only;
    refused_range_ = false;
    outcome_.reset();
    http::Request req{.url = url_, .redirect_to_other_hosts = true};
    if (offset) req.headers.push_back({"Range", "bytes=" + std::to_string(*offset) + "-"});
    auto streamed = client_.stream(
        req, [this](const http::ResponseHead& head) { return on_head(head); }, [this](std::string_view chunk) { return on_chunk(chunk); },
        job_.cancel);
    if (outcome_) return std::unexpected(*outcome_);
    if (refused_range_) return std::unexpected(failure("range refused"));
    if (!streamed) return ended_with(streamed.error());
    return finish_file();
  }

  // Judges the answer's status and headers and opens the file the way the answer asks.
  bool on_head(const http::ResponseHead& head) {
    const std::string& name = artifact_.name;
    bool append = false;
    std::expected<void, std::string> judged;
    if (full_only_) {
      judged = validate_full_response(head, artifact_.size);
    } else if (head.status == 200) {
      judged = validate_full_response(head, artifact_.size);
    } else if (head.status == 206) {
      judged = validate_partial_response(head, offset_.value_or(0), artifact_.size);
      append = offset_.has_value();
    } else if (head.status == 416 && offset_) {
      judged = validate_unsatisfied_response(head, artifact_.size);
      if (judged) {
        refused_range_ = true;
        return false;
      }
    } else {
      return stop(failure("Download failed for " + name + " with status " + http::status_text(head.status)));
    }
    if (!judged) return stop(failure(judged.error()));
    if (append) {
      std::uint64_t sum = 0;
      if (add_overflows(progress_.downloaded, *offset_, sum)) return stop(failure("Progress overflow while resuming " + name));
      progress_.downloaded = sum;
      progress_.report_now();
    }
    if (job_.cancel->is_cancelled()) return stop(DownloadError::cancellation());
    if (auto failed = file_.open(partial_, append); !failed.empty()) {
      return stop(failure((append ? "Failed to open " + name + " for resume: " : "Failed to replace " + name + ": ") + failed));
    }
    file_count_ = append ? *offset_ : 0;
    return true;
  }

  bool on_chunk(std::string_view chunk) {
    const std::string& name = artifact_.name;
    if (job_.cancel->is_cancelled()) return stop(preserved("during cancellation", DownloadError::cancellation()));
    const std::uint64_t n = chunk.size();
    std::uint64_t new_count = 0, new_downloaded = 0, new_streamed = 0, new_since = 0;
    if (add_overflows(file_count_, n, new_count)) return stop(failure(name + " size overflow"));
    if (new_count > artifact_.size) {
      return stop(preserved("after overlong response",
                            failure(name + " response exceeds its exact " + std::to_string(artifact_.size) + " byte size")));
    }
    if (add_overflows(progress_.downloaded, n, new_downloaded)) return stop(failure("Progress overflow while downloading " + name));
    if (new_downloaded > progress_.total()) return stop(failure("Download progress exceeds the catalog total"));
    if (auto failed = file_.write(chunk); !failed.empty()) return stop(failure("Failed to write " + name + ": " + failed));
    if (add_overflows(progress_.streamed, n, new_streamed)) return stop(failure("Streamed byte count overflow"));
    if (add_overflows(progress_.since_report, n, new_since)) return stop(failure("Progress byte count overflow"));
    file_count_ = new_count;
    progress_.downloaded = new_downloaded;
    progress_.streamed = new_streamed;
    progress_.since_report = new_since;
    progress_.report_streaming(file_count_ == artifact_.size);
    return true;
  }

  // The transfer ended early without a decision of ours: a cancel, a stall, a broken stream.
  std::expected<void, DownloadError> ended_with(const http::Error& error) {
    const std::string& name = artifact_.name;
    if (error.kind == http::ErrorKind::Cancelled) return std::unexpected(preserved("during cancellation", DownloadError::cancellation()));
    if (!file_.is_open()) return std::unexpected(failure("Failed to start download for " + url_ + ": " + error.message));
    if (error.kind == http::ErrorKind::TimedOut && error.no_data) {
      return std::unexpected(preserved("after timeout", failure("Download timeout for " + name + ": no data received for 30 seconds")));
    }
    return std::unexpected(preserved("after stream error", failure("Download stream failed for " + name + ": " + error.message)));
  }

  std::expected<void, DownloadError> finish_file() {
    const std::string& name = artifact_.name;
    if (!file_.is_open()) return std::unexpected(failure("Failed to start download for " + url_ + ": no response"));
    if (auto failed = file_.flush(); !failed.empty()) return std::unexpected(failure("Failed to flush " + name + ": " + failed));
    if (auto failed = file_.close(); !failed.empty()) return std::unexpected(failure("Failed to flush " + name + ": " + failed));
    struct stat info {};
    const bool read = ::stat(partial_.c_str(), &info) == 0;
    const int read_error = errno;
    const auto stored = static_cast<std::uint64_t>(info.st_size);
    // A whole file takes its name even when the download was cancelled meanwhile: it is done.
    const bool whole = read && stored == artifact_.size;
    if (whole) {
      if (auto placed = put_in_place(partial_, path_, artifact_); !placed && !job_.cancel->is_cancelled()) return placed;
    }
    if (job_.cancel->is_cancelled()) return std::unexpected(DownloadError::cancellation());
    if (!read) return std::unexpected(failure("Failed to read " + name + " after download: " + os_error(read_error)));
    if (!whole) {
      return std::unexpected(failure(name + " stored " + std::to_string(stored) + " bytes, expected exactly " +
                                     std::to_string(artifact_.size) + " bytes"));
    }
    return {};
  }

  // Writes out what is buffered before `then` is answered; a failed write replaces it.
  DownloadError preserved(const char* when, DownloadError then) {
    if (!file_.is_open()) return then;
    auto failed = file_.flush();
    if (failed.empty()) failed = file_.sync();
    if (!failed.empty()) return failure("Failed to preserve " + artifact_.name + " " + when + ": " + failed);
    // Every byte came before the end: the file is done and takes its name.
    if (file_count_ == artifact_.size && file_.close().empty()) (void)put_in_place(partial_, path_, artifact_);
    return then;
  }

  bool stop(DownloadError error) {
    outcome_ = std::move(error);
    return false;
  }

  const TransferJob& job_;
  const ArtifactSpec& artifact_;
  Progress& progress_;
  const http::HttpClient& client_;
  const fs::path path_;
  const fs::path partial_;
  const std::string url_;
  std::optional<std::uint64_t> offset_;
  bool full_only_ = false;
  bool refused_range_ = false;
  std::optional<DownloadError> outcome_;
  BufferedFile file_;
  std::uint64_t file_count_ = 0;
};

}  // namespace

std::string artifact_url(std::string_view base_url, std::string_view file) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url.push_back('/');
  url.append(file);
  return url;
}

namespace {

// After a failed download, the folder it made is removed again when nothing was written into it
// (every file of the model absent or empty, nothing else there): an empty folder would read as a
// damaged model rather than a missing one.
void remove_if_nothing_written(const fs::path& folder, std::span<const ArtifactSpec> artifacts) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    const bool artifact = std::any_of(artifacts.begin(), artifacts.end(),
                                      [&](const ArtifactSpec& a) { return name == a.name || name == a.name + std::string(kPartialSuffix); });
    std::error_code size_ec;
    if (!artifact || !it->is_regular_file(size_ec) || it->file_size(size_ec) != 0 || size_ec) return;
  }
  if (ec) return;
  fs::remove_all(folder, ec);
}

std::expected<DownloadProgress, DownloadError> fetch_artifacts(const TransferJob& job) {
  // A host that keeps the answer back, or sends the file a byte now and then, ends the transfer
  // long before the whole-request limit would.
  auto options = http::download_options(0, {.connect_timeout = job.limits.connect_timeout, .no_data_timeout = job.limits.no_data_timeout});
  options.total_timeout = job.limits.total_timeout;
  const http::HttpClient client(options);
  std::uint64_t total = 0;
  for (const auto& artifact : job.artifacts) total += artifact.size;
  Progress progress(job, total);

  for (const auto& artifact : job.artifacts) {
    if (job.cancel->is_cancelled()) return std::unexpected(DownloadError::cancellation());
    const fs::path file = job.folder / artifact.name;
    auto complete = present_file_size(file);
    if (!complete) return std::unexpected(failure("Failed to read " + artifact.name + " metadata: " + complete.error()));
    if (*complete == artifact.size) {
      std::uint64_t sum = 0;
      if (add_overflows(progress.downloaded, *complete, sum)) return std::unexpected(failure("Progress overflow while skipping " + artifact.name));
      progress.downloaded = sum;
      progress.report_now();
      continue;
    }
    auto present = resume_point(file, artifact);
    if (!present) return std::unexpected(failure("Failed to read " + artifact.name + " metadata: " + present.error()));
    if (*present == artifact.size) {
      // Whole from an earlier attempt that ended before it took its name.
      if (auto placed = put_in_place(partial_path(file), file, artifact); !placed) return std::unexpected(placed.error());
      std::uint64_t sum = 0;
      if (add_overflows(progress.downloaded, *present, sum)) return std::unexpected(failure("Progress overflow while skipping " + artifact.name));
      progress.downloaded = sum;
      progress.report_now();
      continue;
    }
    ArtifactFetch fetch(job, artifact, progress, client);
    if (auto fetched = fetch.run(*present); !fetched) return std::unexpected(fetched.error());
  }
  if (progress.downloaded != total) {
    return std::unexpected(failure("Download confirmed " + std::to_string(progress.downloaded) + " bytes, expected " +
                                   std::to_string(total) + " bytes"));
  }
  return progress.final_report();
}

}  // namespace

std::expected<DownloadProgress, DownloadError> download_artifacts(const TransferJob& job) {
  if (job.cancel->is_cancelled()) return std::unexpected(DownloadError::cancellation());
  std::error_code ec;
  const bool existed = fs::exists(job.folder, ec);
  fs::create_directories(job.folder, ec);
  if (ec) return std::unexpected(failure("Failed to create model directory: " + ec.message()));
  auto fetched = fetch_artifacts(job);
  if (!fetched && !existed) remove_if_nothing_written(job.folder, job.artifacts);
  return fetched;
}

}  // namespace app_lib::parakeet_engine::parakeet_engine
