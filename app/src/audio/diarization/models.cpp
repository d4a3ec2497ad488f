#include "audio/diarization/models.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <system_error>
#include <vector>

#include "audio/diarization/job.h"
#include "audio/diarization/model_refusals.h"
#include "audio/diarization/progress.h"
#include "log/log.h"
#include "recording/atomic_file.h"
#include "settings/kv.h"
#include "shell/app_handle.h"
#include "database/state.h"
#include "files/tar_unpack.h"
#include "text/path_text.h"
#include "text/unicode.h"

namespace app_lib::audio::diarization {

namespace fs = std::filesystem;

namespace {
struct ModelsReady {
  std::atomic<bool> ready{false};
};
}  // namespace

std::atomic<bool>& models_ready(shell::AppHandle& app) { return app.state().get_or_make<ModelsReady>()->ready; }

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

// Unpacks the segmentation model of the bzip2-compressed tar archive into `root`, an existing,
// empty folder given with its links resolved, within the archive's bounds; nothing in it may lead
// outside `root`.
std::expected<void, std::string> unpack_archive(const fs::path& archive_file, const fs::path& root) {
  tar_unpack::Options options;
  options.outside = [](const std::string& name, bool link) {
    return std::string(link ? "The model archive link \"" : "The model archive entry \"") + name + "\" leads outside the models folder";
  };
  options.not_a_file = [](const std::string& name) { return "The model archive entry \"" + name + "\" is neither a file nor a folder"; };
  options.only = {{std::string(kSegmentationFolder) + "/model.onnx", kSegmentationModelMaxBytes}};
  options.max_total_bytes = kSegmentationArchiveMaxUnpackedBytes;
  options.max_entries = kSegmentationArchiveMaxEntries;
  options.too_large = [](const std::string& what) {
    return "The speaker segmentation model archive was refused: " + what + ", more than a speaker model archive holds; its unpacking was stopped "
           "and what it wrote removed";
  };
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

// A model that is present, and the host it was fetched from just now (none when it was there).
struct Present {
  fs::path path;
  std::optional<std::string> fetched_from;
};

std::string stopped_text(Model model, const std::string& host) {
  return fmt::format("The speaker {} model that {} serves was refused before; it is not fetched from there again until you start a speaker "
                     "separation yourself",
                     brisel_core::engines::speaker_work::model_word(model), host);
}

std::expected<Present, std::string> ensure_segmentation_model(shell::AppHandle& app, const fs::path& folder, std::string_view meeting_id,
                                                             const HostSource& release_host, const brisel_core::http::ClientOptions& http,
                                                             const brisel_core::sync::CancelToken* cancel) {
  const fs::path model = folder / kSegmentationFolder / "model.onnx";
  auto lock = lock_file(model);
  if (present(model)) return Present{model, std::nullopt};

  auto host = release_host();
  if (!host) return std::unexpected(host.error());
  if (host_stopped(folder, Model::Segmentation, *host)) return std::unexpected(stopped_text(Model::Segmentation, *host));
  emit_progress(app, meeting_id, kStage, 0, "Downloading speaker segmentation model...");
  const fs::path archive_file = folder / kArchiveFile;
  if (auto fetched =
          download_file(brisel_core::http::join_url(*host, kSegmentationArchivePath), archive_file, kSegmentationArchiveMaxBytes, http, cancel);
      !fetched) {
    return std::unexpected(fetched.error());
  }
  // A failed unpacking leaves the archive; the next attempt downloads it again over it.
  if (auto unpacked = unpack_segmentation_model(archive_file, folder, model); !unpacked) return std::unexpected(unpacked.error());
  std::error_code ec;
  fs::remove(archive_file, ec);
  if (!present(model)) return std::unexpected("Segmentation model archive did not contain expected file: " + model.string());
  return Present{model, *host};
}

std::expected<Present, std::string> ensure_embedding_model(shell::AppHandle& app, const fs::path& folder, std::string_view meeting_id,
                                                          const HostSource& release_host, const brisel_core::http::ClientOptions& http,
                                                          const brisel_core::sync::CancelToken* cancel) {
  const fs::path model = folder / kEmbeddingModelFile;
  auto lock = lock_file(model);
  if (present(model)) return Present{model, std::nullopt};

  auto host = release_host();
  if (!host) return std::unexpected(host.error());
  if (host_stopped(folder, Model::Embedding, *host)) return std::unexpected(stopped_text(Model::Embedding, *host));
  emit_progress(app, meeting_id, kStage, 10, "Downloading speaker embedding model...");
  if (auto fetched = download_file(brisel_core::http::join_url(*host, kEmbeddingModelPath), model, kEmbeddingModelMaxBytes, http, cancel); !fetched) {
    return std::unexpected(fetched.error());
  }
  return Present{model, *host};
}

std::string refused_text(Model model, const fs::path& path, const std::string& why) {
  return fmt::format("The speaker {} model {} was refused: {}. It was removed; the next separation fetches it again.",
                     brisel_core::engines::speaker_work::model_word(model), brisel_core::text::replace_invalid_utf8(path.string()), why);
}

// Opens both files and proves the pair through `trial`, under both files' locks in the order the
// fetches take them: neither file is replaced while it is looked at, and a second caller finds
// the first one's verdict. A file refused before is removed again (and the host that just served
// it again is fetched from no more); one the trial refuses is refused by its digest.
std::expected<void, std::string> prove_models(const fs::path& folder, ModelPaths& paths, const Present& segmentation, const Present& embedding,
                                              const SpeakerTrial& trial) {
  auto segmentation_lock = lock_file(paths.segmentation);
  auto embedding_lock = lock_file(paths.embedding);
  const std::pair<Model, const Present*> models[] = {{Model::Segmentation, &segmentation}, {Model::Embedding, &embedding}};
  for (const auto& [model, present_one] : models) {
    auto file = ModelFile::open(present_one->path);
    if (!file) {
      // Something at the name that no fetch put there stays however often this is tried: the user
      // is told to remove it, not to try again.
      return std::unexpected(fmt::format("The speaker {} model {} cannot be read ({}); {}", brisel_core::engines::speaker_work::model_word(model),
                                         present_one->path.string(), file.error().reason,
                                         file.error().lasting ? "remove it, and the next speaker separation fetches the model again" : "try again"));
    }
    if (auto before = refusal_of(folder, model, (*file)->sha256())) {
      refuse(folder, model, **file, *before);
      std::string text = fmt::format("The speaker {} model {} was refused before ({}); it was removed",
                                     brisel_core::engines::speaker_work::model_word(model), present_one->path.string(), *before);
      if (present_one->fetched_from) {
        stop_host(folder, model, *present_one->fetched_from);
        text += ", and as " + *present_one->fetched_from + " served it again it is not fetched from there again until you start a speaker " +
                "separation yourself";
      }
      return std::unexpected(text);
    }
    (model == Model::Segmentation ? paths.segmentation_file : paths.embedding_file) = std::move(*file);
  }
  if (!trial) return {};
  auto width = trial(folder, *paths.segmentation_file, *paths.embedding_file);
  if (width) {
    paths.embedding_width = *width;
    return {};
  }
  const TrialRefusal& refusal = width.error();
  if (!refusal.model) return std::unexpected(refusal.reason);
  const bool is_embedding = *refusal.model == paths.embedding;
  refuse(folder, is_embedding ? Model::Embedding : Model::Segmentation, is_embedding ? *paths.embedding_file : *paths.segmentation_file,
         "its trial refused it: " + refusal.reason);
  return std::unexpected(refused_text(is_embedding ? Model::Embedding : Model::Segmentation, *refusal.model, refusal.reason));
}

// --- The loading marker ---

// The meetings inside the library now, by models folder, for the whole process.
struct HeldMarkers {
  std::mutex mutex;
  std::map<fs::path, std::multiset<std::string>> meetings;
};

HeldMarkers& held_markers() {
  static HeldMarkers held;
  return held;
}

// Writes the folder's marker for `meetings` (removes it for none), on the disk before this answers.
void write_marker(const fs::path& folder, const std::multiset<std::string>& meetings) {
  const fs::path file = folder / kLoadingMarkerFile;
  std::error_code ec;
  if (meetings.empty()) {
    fs::remove(file, ec);
    return;
  }
  std::string text;
  for (const auto& id : meetings) text += id + "\n";
  if (auto written = brisel_core::recording::atomic_file::write_via(file, brisel_core::recording::atomic_file::unique_temporary_for(file), text);
      !written) {
    brisel_core::log::warn(kTarget, "Could not write the speaker-model loading marker {}: {}", file.string(), written.error());
  }
}

}  // namespace

brisel_core::http::ClientOptions model_download_options() {
  return brisel_core::http::download_options(
      kEmbeddingModelMaxBytes,
      {.user_agent = "Brisel/0.4.3", .connect_timeout = std::chrono::seconds(30), .no_data_timeout = std::chrono::seconds(60)});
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
                                                                 const brisel_core::http::ClientOptions& http, const SpeakerTrial& trial, Asker asker,
                                                                 const brisel_core::sync::CancelToken* cancel) {
  auto folder = diarization_models_dir(app);
  if (!folder) return std::unexpected(folder.error());
  // The user's own start of a separation is the ask that fetches again from a host stopped
  // after it served a refused file.
  if (asker == Asker::User) allow_hosts(*folder);
  const HostSource host = [&app] { return release_host(app); };
  auto segmentation = ensure_segmentation_model(app, *folder, meeting_id, host, http, cancel);
  if (!segmentation) return std::unexpected(segmentation.error());
  auto embedding = ensure_embedding_model(app, *folder, meeting_id, host, http, cancel);
  if (!embedding) return std::unexpected(embedding.error());
  ModelPaths paths{segmentation->path, embedding->path};
  if (auto proven = prove_models(*folder, paths, *segmentation, *embedding, trial); !proven) return std::unexpected(proven.error());
  models_ready(app).store(true, std::memory_order_seq_cst);
  return paths;
}

std::string refuse_model(const ModelPaths& models, Model model, const std::string& why) {
  const auto& file = model == Model::Segmentation ? models.segmentation_file : models.embedding_file;
  const fs::path& path = model == Model::Segmentation ? models.segmentation : models.embedding;
  if (file) {
    auto lock = lock_file(path);
    refuse(models.embedding.parent_path(), model, *file, why);
  }
  return refused_text(model, path, why);
}

void prefetch_diarization_models(shell::AppHandle& app) {
  // Proven by the trial of the engines the separations will use. The application's end gives up
  // the download (the next start fetches it again) rather than waiting for it.
  if (auto ready = ensure_diarization_models(app, kPrefetchId, model_download_options(), job_seams().engines.trial, Asker::Program, app.ending().get());
      ready) {
    brisel_core::log::info(kTarget, "Diarization models ready (prefetch)");
  } else {
    brisel_core::log::warn(kTarget, "Diarization model prefetch failed (non-fatal): {}", ready.error());
  }
}

std::expected<void, std::string> download_file(const std::string& url, const fs::path& destination, std::uint64_t max_bytes,
                                               const brisel_core::http::ClientOptions& http, const brisel_core::sync::CancelToken* cancel) {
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
      },
      cancel);
  if (refused) return failed("HTTP status " + brisel_core::http::status_text(*refused) + " for url (" + url + ")");
  if (write_error) return failed(*write_error);
  if (!head && head.error().kind == brisel_core::http::ErrorKind::Cancelled) return failed("The download of " + url + " was stopped");
  if (!head && head.error().kind == brisel_core::http::ErrorKind::TimedOut) {
    return failed("The model host did not send " + url + " in time (" + head.error().message + ")");
  }
  if (!head) return failed("error sending request for url (" + url + "): " + head.error().message);
  if (written == 0) return failed("The file at " + url + " is empty");
  if (!out.finish()) return failed(system_error_text(errno));
  if (auto placed = brisel_core::recording::atomic_file::put_in_place(partial, destination); !placed) return failed(placed.error().message());
  return {};
}

LoadingMarker::LoadingMarker(fs::path folder, std::string meeting_id) : folder_(std::move(folder)), meeting_id_(std::move(meeting_id)) {
  auto& held = held_markers();
  std::lock_guard lock(held.mutex);
  auto& meetings = held.meetings[folder_];
  meetings.insert(meeting_id_);
  write_marker(folder_, meetings);
}

LoadingMarker::~LoadingMarker() {
  auto& held = held_markers();
  std::lock_guard lock(held.mutex);
  auto& meetings = held.meetings[folder_];
  if (auto it = meetings.find(meeting_id_); it != meetings.end()) meetings.erase(it);
  write_marker(folder_, meetings);
}

std::vector<std::string> take_loading_marker(const fs::path& folder) {
  const fs::path file = folder / kLoadingMarkerFile;
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  std::vector<std::string> meetings;
  {
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && std::find(meetings.begin(), meetings.end(), line) == meetings.end()) meetings.push_back(line);
    }
  }
  fs::remove(file, ec);
  return meetings;
}

}  // namespace app_lib::audio::diarization
