#include "audio/diarization/models.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "audio/diarization/progress.h"
#include "log/log.h"
#include "recording/atomic_file.h"
#include "settings/kv.h"
#include "shell/app_handle.h"
#include "database/state.h"
#include "files/tar_unpack.h"
#include "text/path_text.h"

namespace app_lib::audio::diarization {

namespace fs = std::filesystem;

std::atomic<bool> DIARIZATION_MODELS_READY{false};

namespace {

constexpr std::string_view kStage = "downloading_models";
constexpr const char* kArchiveFile = "segmentation.tar.bz2";
// Where the archive is unpacked before its model moves into place; only ever used under the
// segmentation model's lock.
constexpr const char* kUnpackFolder = ".segmentation-unpack";
constexpr const char* kLoadingMarkerFile = ".loading";

// --- One fetch per file ---

// The lock of one model file, for the whole process. Entries are never removed: there are two.
std::unique_lock<std::mutex> lock_file(const fs::path& file) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::mutex* file_mutex = nullptr;
  {
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[file.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    file_mutex = slot.get();
  }
  return std::unique_lock(*file_mutex);
}

// A file counts as present when its metadata can be read; its size and content are not looked at.
bool present(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec) && !ec;
}

// --- Release host ---

// The stored setting, else the environment's (the database is not open yet when the launch
// prefetch runs), else the public host.
std::expected<std::string, std::string> release_host(shell::AppHandle& app) {
  std::optional<std::string> stored;
  if (auto state = app.state().get<state::AppState>()) {
    if (auto setting = brisel_core::settings::kv::get_setting(*state->pool(), kReleaseHostSetting); setting && !setting->empty()) {
      stored = *setting;
    }
  }
  if (!stored) {
    if (const char* variable = std::getenv(kReleaseHostVariable); variable && *variable) stored = variable;
  }
  if (!stored) return std::string(kDefaultReleaseHost);
  if (!(stored->starts_with("https://") || stored->starts_with("http://")) || brisel_core::text::has_control_character(*stored)) {
    return std::unexpected(std::string("The diarization model host setting is not an http or https address"));
  }
  return *stored;
}

// --- Downloads ---

fs::path partial_file(const fs::path& destination) {
  fs::path partial = destination;
  partial.replace_extension("part");
  return partial;
}

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A file written with plain descriptor calls, so that it can be flushed to the disk before it is
// renamed: a model that survives a crash is whole.
class OutputFile {
 public:
  explicit OutputFile(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  bool write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool finish() {
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return synced && closed;
  }

 private:
  int fd_;
};

// --- Unpacking ---

// Unpacks the whole bzip2-compressed tar archive into `root`, an existing, empty folder given
// with its links resolved; nothing in it may lead outside `root`.
std::expected<void, std::string> unpack_archive(const fs::path& archive_file, const fs::path& root) {
  tar_unpack::Options options;
  options.outside = [](const std::string& name, bool link) {
    return std::string(link ? "The model archive link \"" : "The model archive entry \"") + name + "\" leads outside the models folder";
  };
  options.not_a_file = [](const std::string& name) { return "The model archive entry \"" + name + "\" is neither a file nor a folder"; };
  return tar_unpack::unpack(archive_file, root, options);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Unpacks the archive into a fresh folder beside the models and moves the segmentation model, when
// the archive holds it as a plain file, to `model`. The folder is removed in every case.
std::expected<void, std::string> unpack_segmentation_model(const fs::path& archive_file, const fs::path& folder, const fs::path& model) {
  const fs::path scratch = folder / kUnpackFolder;
  remove_quietly(scratch);  // what an unpacking cut off in an earlier run left
  std::error_code ec;
  fs::create_directory(scratch, ec);
  if (ec) return std::unexpected(ec.message());
  // The disk writer refuses to write through any link on the way, so the folder is given with
  // the links above it resolved.
  const fs::path root = fs::canonical(scratch, ec);
  if (ec) {
    remove_quietly(scratch);
    return std::unexpected(ec.message());
  }
  std::expected<void, std::string> done;
  try {
    done = unpack_archive(archive_file, root);
  } catch (const std::exception& e) {
    done = std::unexpected("Extract task panicked: " + std::string(e.what()));
  }
  if (done) {
    const fs::path unpacked = root / kSegmentationFolder / "model.onnx";
    if (fs::is_regular_file(fs::symlink_status(unpacked, ec))) {
      fs::create_directories(model.parent_path(), ec);
      if (!ec) {
        if (auto placed = brisel_core::recording::atomic_file::put_in_place(unpacked, model); !placed) ec = placed.error();
      }
      if (ec) done = std::unexpected(ec.message());
    }
  }
  remove_quietly(scratch);
  return done;
}

// The release host, read only when a file is to be fetched.
using HostSource = std::function<std::expected<std::string, std::string>()>;

std::expected<fs::path, std::string> ensure_segmentation_model(shell::AppHandle& app, const fs::path& folder, std::string_view meeting_id,
                                                               const HostSource& release_host, const brisel_core::http::ClientOptions& http) {
  const fs::path model = folder / kSegmentationFolder / "model.onnx";
  auto lock = lock_file(model);
  if (present(model)) return model;

  emit_progress(app, meeting_id, kStage, 0, "Downloading speaker segmentation model...");
  auto host = release_host();
  if (!host) return std::unexpected(host.error());
  const fs::path archive_file = folder / kArchiveFile;
  if (auto fetched = download_file(brisel_core::http::join_url(*host, kSegmentationArchivePath), archive_file, kSegmentationArchiveMaxBytes, http);
      !fetched) {
    return std::unexpected(fetched.error());
  }
  // A failed unpacking leaves the archive; the next attempt downloads it again over it.
  if (auto unpacked = unpack_segmentation_model(archive_file, folder, model); !unpacked) return std::unexpected(unpacked.error());
  std::error_code ec;
  fs::remove(archive_file, ec);
  if (!present(model)) return std::unexpected("Segmentation model archive did not contain expected file: " + model.string());
  return model;
}

std::expected<fs::path, std::string> ensure_embedding_model(shell::AppHandle& app, const fs::path& folder, std::string_view meeting_id,
                                                            const HostSource& release_host, const brisel_core::http::ClientOptions& http) {
  const fs::path model = folder / kEmbeddingModelFile;
  auto lock = lock_file(model);
  if (present(model)) return model;

  emit_progress(app, meeting_id, kStage, 10, "Downloading speaker embedding model...");
  auto host = release_host();
  if (!host) return std::unexpected(host.error());
  if (auto fetched = download_file(brisel_core::http::join_url(*host, kEmbeddingModelPath), model, kEmbeddingModelMaxBytes, http); !fetched) {
    return std::unexpected(fetched.error());
  }
  return model;
}

}  // namespace

brisel_core::http::ClientOptions model_download_options() {
  return brisel_core::http::ClientOptions{
      .user_agent = "Brisel/0.4.3", .connect_timeout = std::chrono::seconds(30), .no_data_timeout = std::chrono::seconds(60)};
}

std::expected<fs::path, std::string> diarization_models_dir(shell::AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return std::unexpected("Failed to resolve app data dir: " + data.error());
  const fs::path folder = *data / "models" / "diarization";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  return folder;
}

std::expected<ModelPaths, std::string> ensure_diarization_models(shell::AppHandle& app, std::string_view meeting_id,
                                                                 const brisel_core::http::ClientOptions& http) {
  auto folder = diarization_models_dir(app);
  if (!folder) return std::unexpected(folder.error());
  const HostSource host = [&app] { return release_host(app); };
  auto segmentation = ensure_segmentation_model(app, *folder, meeting_id, host, http);
  if (!segmentation) return std::unexpected(segmentation.error());
  auto embedding = ensure_embedding_model(app, *folder, meeting_id, host, http);
  if (!embedding) return std::unexpected(embedding.error());
  DIARIZATION_MODELS_READY.store(true, std::memory_order_seq_cst);
  return ModelPaths{*segmentation, *embedding};
}

void discard_model(const fs::path& model) {
  auto lock = lock_file(model);
  std::error_code ec;
  if (fs::remove(model, ec); ec) {
    brisel_core::log::warn(kTarget, "Could not remove the speaker model {} that failed to load: {}", model.string(), ec.message());
  } else {
    brisel_core::log::warn(kTarget, "Removed the speaker model {}: it could not be loaded", model.string());
  }
}

void prefetch_diarization_models(shell::AppHandle& app) {
  if (auto ready = ensure_diarization_models(app, kPrefetchId); ready) {
    brisel_core::log::info(kTarget, "Diarization models ready (prefetch)");
  } else {
    brisel_core::log::warn(kTarget, "Diarization model prefetch failed (non-fatal): {}", ready.error());
  }
}

std::expected<void, std::string> download_file(const std::string& url, const fs::path& destination, std::uint64_t max_bytes,
                                               const brisel_core::http::ClientOptions& http) {
  const fs::path partial = partial_file(destination);
  auto failed = [&](std::string reason) -> std::expected<void, std::string> {
    std::error_code ec;
    fs::remove(partial, ec);
    return std::unexpected(std::move(reason));
  };

  OutputFile out(partial);
  if (!out.is_open()) return failed(system_error_text(errno));
  std::optional<int> refused;
  std::optional<std::string> write_error;
  std::uint64_t written = 0;
  const std::string too_large = "The file at " + url + " is larger than the " + std::to_string(max_bytes) + " bytes a speaker model has at most";
  const brisel_core::http::HttpClient client(http);
  auto head = client.stream(
      brisel_core::http::Request{.url = url, .redirect_to_other_hosts = true},
      [&](const brisel_core::http::ResponseHead& h) {
        // A redirect that is not followed is no model either.
        if (!h.success()) {
          refused = h.status;
          return false;
        }
        if (h.content_length && *h.content_length > max_bytes) {
          write_error = too_large;
          return false;
        }
        return true;
      },
      [&](std::string_view chunk) {
        if (chunk.size() > max_bytes - written) {
          write_error = too_large;
          return false;
        }
        written += chunk.size();
        if (out.write(chunk)) return true;
        write_error = system_error_text(errno);
        return false;
      });
  if (refused) return failed("HTTP status " + brisel_core::http::status_text(*refused) + " for url (" + url + ")");
  if (write_error) return failed(*write_error);
  if (!head) return failed("error sending request for url (" + url + "): " + head.error().message);
  if (written == 0) return failed("The file at " + url + " is empty");
  if (!out.finish()) return failed(system_error_text(errno));
  if (auto placed = brisel_core::recording::atomic_file::put_in_place(partial, destination); !placed) return failed(placed.error().message());
  return {};
}

LoadingMarker::LoadingMarker(fs::path folder, std::string_view meeting_id) : file_(std::move(folder) / kLoadingMarkerFile) {
  // On the disk before the load begins: a process that ends inside it leaves the marker behind.
  OutputFile out(file_);
  if (!out.is_open() || !out.write(meeting_id) || !out.finish()) {
    brisel_core::log::warn(kTarget, "Could not write the speaker-model loading marker {}: {}", file_.string(), system_error_text(errno));
  }
}

LoadingMarker::~LoadingMarker() {
  std::error_code ec;
  fs::remove(file_, ec);
}

std::optional<std::string> take_loading_marker(const fs::path& folder) {
  const fs::path file = folder / kLoadingMarkerFile;
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  std::string meeting_id;
  {
    std::ifstream in(file, std::ios::binary);
    meeting_id.assign(std::istreambuf_iterator<char>(in), {});
  }
  fs::remove(file, ec);
  return meeting_id;
}

}  // namespace app_lib::audio::diarization
