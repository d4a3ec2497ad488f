#include "engines/tolmar/download.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <system_error>

#include "cloud/account.h"
#include "crypto/random.h"
#include "engines/tolmar.h"
#include "log/log.h"
#include "onboarding/status.h"
#include "recording/atomic_file.h"
#include "text/json_read.h"
#include "text/unicode.h"

namespace brisel_core::engines::tolmar::download {

namespace fs = std::filesystem;
using nlohmann::json;
using cloud::processing::CloudError;

namespace {

constexpr std::string_view kTarget = "brisel_core::engines::tolmar::download";
constexpr std::string_view kManifestPath = "/v1/models/tolmar";
constexpr std::string_view kProgressEvent = "model-download-progress";
constexpr std::string_view kCompleteEvent = "tolmar-model-download-complete";
constexpr std::string_view kErrorEvent = "tolmar-model-download-error";
constexpr std::string_view kResumable = " Try again; it continues where it stopped.";
// The most of a model list or a refusal that is read; anything longer is not understood.
constexpr std::size_t kMaxSmallBody = 1'048'576;

std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

DownloadError write_error(const fs::path& path, const std::string& why) { return failed("Could not write " + path.string() + ": " + why); }

// Holds a whole small answer (a model list or a refusal) as it arrives; past the cap it stops the
// transfer and the body counts as unreadable.
struct SmallBody {
  std::string text;
  bool whole = true;
  bool take(std::string_view piece) {
    if (text.size() + piece.size() > kMaxSmallBody) {
      whole = false;
      return false;
    }
    text.append(piece);
    return true;
  }
};

// Whole-percent progress of one run, sent as "model-download-progress" when the percentage
// changes; 100 only once everything is in place.
class Progress {
 public:
  Progress(host::Host& host, std::string model, std::uint64_t total) : host_(host), model_(std::move(model)), total_(total) {}

  // Counts bytes now present without reporting them.
  void count(std::uint64_t bytes) { done_ += bytes; }
  void add(std::uint64_t bytes) {
    done_ += bytes;
    report();
  }
  void report() {
    auto percent = static_cast<std::uint64_t>(std::floor(static_cast<double>(done_) / static_cast<double>(total_) * 100.0));
    if (percent > 99) percent = 99;
    if (percent == last_percent_) return;
    last_percent_ = percent;
    send(percent);
  }
  void complete() { send(100); }

 private:
  void send(std::uint64_t percent) { host_.emit(kProgressEvent, json{{"modelName", model_}, {"progress", percent}, {"provider", "tolmar"}}); }

  host::Host& host_;
  std::string model_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::uint64_t last_percent_ = std::numeric_limits<std::uint64_t>::max();
};

// The listed digest of each file as it was when the file moved into place. A file whose record
// differs from today's listing was retrained and is fetched again; a file without a record (put
// there by hand, or before records were kept) is judged by its size alone. A record that cannot
// be read is as good as none.
class DigestRecord {
 public:
  explicit DigestRecord(fs::path folder) : path_(folder / std::string(kDigestRecord)) {
    std::FILE* file = std::fopen(path_.c_str(), "rb");
    if (!file) return;
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    auto parsed = text::json_read::parse(text);
    if (!parsed || !parsed->is_object()) return;
    for (const auto& [name, digest] : parsed->items()) {
      if (digest.is_string()) digests_[name] = digest.get<std::string>();
    }
  }

  // Whether the file in place may be kept for `digest` (lower case).
  bool agrees(const std::string& name, const std::string& digest) const {
    auto it = digests_.find(name);
    return it == digests_.end() || it->second == digest;
  }

  // Notes the digest of a file just moved into place. Written aside and renamed, so the record is
  // never half written; a failure is only logged, since without a record the size rule applies.
  void set(const std::string& name, const std::string& digest) {
    digests_[name] = digest;
    const fs::path aside = path_.string() + ".tmp";
    const std::string text = json(digests_).dump();
    std::FILE* file = std::fopen(aside.c_str(), "wb");
    bool written = file && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (file && std::fclose(file) != 0) written = false;
    std::error_code ec;
    if (written) {
      if (auto placed = recording::atomic_file::put_in_place(aside, path_); !placed) ec = placed.error();
    }
    if (!written || ec) {
      log::warn(kTarget, "Could not record the digest of {}: {}", name, ec ? ec.message() : os_text(errno));
      fs::remove(aside, ec);
    }
  }

 private:
  fs::path path_;
  std::map<std::string, std::string> digests_;
};

// A member of a model-list object, refused when absent, given twice or of another JSON type.
std::expected<const json*, std::string> member(const json& object, std::string_view key, bool (json::*is)() const noexcept,
                                               std::string_view expected) {
  if (text::json_read::duplicated(object, {key})) return std::unexpected(text::json_read::duplicate_field(key));
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::unexpected(text::json_read::missing_field(key));
  if (!((*it).*is)()) return std::unexpected(text::json_read::invalid_type(key, *it, expected));
  return &*it;
}

std::expected<ManifestFile, std::string> read_entry(const json& entry) {
  if (!entry.is_object()) return std::unexpected(text::json_read::invalid_type("files", entry, "struct ManifestFile"));
  auto name = member(entry, "name", &json::is_string, "a string");
  if (!name) return std::unexpected(name.error());
  auto bytes = member(entry, "bytes", &json::is_number_unsigned, "u64");
  if (!bytes) return std::unexpected(bytes.error());
  auto sha = member(entry, "sha256", &json::is_string, "a string");
  if (!sha) return std::unexpected(sha.error());
  return ManifestFile{(*name)->get<std::string>(), (*bytes)->get<std::uint64_t>(), (*sha)->get<std::string>()};
}

// A run's check of the service's model list, once it is fetched: the version offered and an entry
// of usable size and digest length for every required file, checked before anything is created. The entries in the fixed file order.
std::expected<std::vector<ManifestFile>, DownloadError> check_manifest(const Manifest& manifest) {
  if (manifest.model != kModelName) return std::unexpected(failed("The service offers " + manifest.model + ", which this version does not use."));
  std::vector<ManifestFile> entries;
  for (const auto required : kRequiredFiles) {
    const auto it = std::find_if(manifest.files.begin(), manifest.files.end(), [&](const ManifestFile& f) { return f.name == required; });
    if (it == manifest.files.end()) return std::unexpected(failed("The service's model list lacks " + std::string(required) + "."));
    if (it->bytes == 0 || it->sha256.size() != 64) {
      return std::unexpected(failed("The service's model list is wrong for " + std::string(required) + "."));
    }
    entries.push_back(*it);
  }
  return entries;
}

// The transfer of one file: asks for it from `have` bytes on and writes its body to the partial
// file, appending when the service honours the range and from the start otherwise.
std::expected<void, DownloadError> receive(const cloud::Context& context, const ManifestFile& entry, const fs::path& part, std::uint64_t have,
                                           Progress& progress, const sync::CancelToken& cancel) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
  std::optional<DownloadError> stopped;  // why this side ended the transfer
  std::optional<int> refusal;
  SmallBody refusal_body;
  bool head_seen = false;

  auto on_head = [&](const http::ResponseHead& head) {
    head_seen = true;
    if (!head.success()) {
      refusal = head.status;
      return true;
    }
    // Without 206 the service ignored the range and sends the whole file.
    std::uint64_t kept = head.status == 206 ? have : 0;
    file.reset(std::fopen(part.c_str(), kept > 0 ? "ab" : "wb"));
    if (!file) {
      stopped = write_error(part, os_text(errno));
      return false;
    }
    progress.add(kept);
    return true;
  };
  auto on_chunk = [&](std::string_view piece) {
    if (refusal) return refusal_body.take(piece);
    if (cancel.is_cancelled()) {
      stopped = DownloadError::cancelled();
      return false;
    }
    if (piece.empty()) return true;
    if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
      stopped = write_error(part, os_text(errno));
      return false;
    }
    progress.add(piece.size());
    return true;
  };

  http::Error failure;
  const std::string path = std::string(kManifestPath) + "/files/" + entry.name;
  auto head = cloud::account::get_authed(context, path, have, on_head, on_chunk, &cancel, &failure);
  if (stopped) return std::unexpected(*stopped);
  if (!head) {
    if (failure.kind == http::ErrorKind::Cancelled && cancel.is_cancelled()) return std::unexpected(DownloadError::cancelled());
    if (!head_seen) return std::unexpected(cloud_error(head.error()));
    if (refusal) return std::unexpected(refused(*refusal, std::nullopt));
    if (failure.kind == http::ErrorKind::TimedOut && failure.no_data) {
      return std::unexpected(failed("The download stalled." + std::string(kResumable)));
    }
    return std::unexpected(failed("The download was interrupted: " + failure.message + "." + std::string(kResumable)));
  }
  if (refusal) return std::unexpected(refused(*refusal, std::string_view(refusal_body.text)));
  if (std::fflush(file.get()) != 0) return std::unexpected(write_error(part, os_text(errno)));
  if (std::fclose(file.release()) != 0) return std::unexpected(write_error(part, os_text(errno)));
  return {};
}

// What a run does for one file of the list, up to the move: kept when in place with its listed size (and no other
// recorded digest); otherwise received into its partial file and checked by size and digest,
// leaving the file in place untouched. True when the checked partial file is to move over it.
std::expected<bool, DownloadError> receive_checked(const cloud::Context& context, const ManifestFile& entry, const fs::path& folder,
                                                   const DigestRecord& record, Progress& progress, const sync::CancelToken& cancel) {
  const fs::path final_path = folder / entry.name;
  const fs::path part = folder / (entry.name + ".part");
  const std::uint64_t bytes = entry.bytes;
  const std::string listed = text::ascii_lower(entry.sha256);
  std::error_code ignored;

  if (size_of(final_path) == bytes && record.agrees(entry.name, listed)) {
    progress.add(bytes);
    return false;
  }
  std::uint64_t have = size_of(part).value_or(0);
  if (have > bytes) {
    fs::remove(part, ignored);
    have = 0;
  }
  if (have == bytes) {
    // An earlier run received it all and stopped before the move.
    progress.count(bytes);
  } else if (auto received = receive(context, entry, part, have, progress, cancel); !received) {
    return std::unexpected(received.error());
  }

  if (size_of(part) != bytes) return std::unexpected(failed("The connection closed before the whole file arrived." + std::string(kResumable)));
  auto digest = sha256_of(part);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != listed) {
    fs::remove(part, ignored);
    return std::unexpected(failed(entry.name + " arrived damaged. Try again."));
  }
  return true;
}

// The last of a run's work for one checked file, once every file has arrived: its partial file
// replaces the file in place in one rename.
std::expected<void, DownloadError> move_into_place(const ManifestFile& entry, const fs::path& folder, DigestRecord& record) {
  if (auto placed = recording::atomic_file::put_in_place(folder / (entry.name + ".part"), folder / entry.name); !placed) {
    return std::unexpected(failed("Could not save " + entry.name + ": " + placed.error().message()));
  }
  record.set(entry.name, text::ascii_lower(entry.sha256));
  return {};
}

}  // namespace

std::atomic<bool> RUNNING{false};

std::string DownloadError::message() const {
  switch (kind_) {
    case Kind::SignIn: return "Sign in to Brisel Cloud to download the Danish model.";
    case Kind::NotOffered: return "The Danish model is not offered by this service.";
    case Kind::Cancelled: return "Cancelled";
    case Kind::NotAllowed:
    case Kind::Failed: return text_;
  }
  return text_;
}

std::string_view DownloadError::code() const {
  switch (kind_) {
    case Kind::SignIn: return "sign_in";
    case Kind::NotAllowed: return "not_allowed";
    case Kind::NotOffered: return "not_offered";
    case Kind::Failed: return "failed";
    case Kind::Cancelled: return "cancelled";
  }
  return "failed";
}

DownloadError failed(std::string text) { return DownloadError::failed(std::move(text)); }

std::expected<Manifest, std::string> read_manifest(std::string_view body) {
  auto parsed = text::json_read::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(text::json_read::invalid_type("manifest", *parsed, "struct Manifest"));
  auto model = member(*parsed, "model", &json::is_string, "a string");
  if (!model) return std::unexpected(model.error());
  auto files = member(*parsed, "files", &json::is_array, "a sequence");
  if (!files) return std::unexpected(files.error());
  Manifest manifest{(*model)->get<std::string>(), {}};
  for (const auto& entry : **files) {
    auto file = read_entry(entry);
    if (!file) return std::unexpected(file.error());
    manifest.files.push_back(std::move(*file));
  }
  return manifest;
}

std::expected<Manifest, DownloadError> fetch_manifest(const cloud::Context& context) {
  std::optional<int> status;
  SmallBody body;
  auto on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    return true;
  };
  auto head = cloud::account::get_authed(context, kManifestPath, std::nullopt, on_head, [&](std::string_view piece) { return body.take(piece); });
  if (!head && !status) return std::unexpected(cloud_error(head.error()));
  if (status && (*status < 200 || *status > 299)) {
    return std::unexpected(refused(*status, head && body.whole ? std::optional<std::string_view>(body.text) : std::nullopt));
  }
  const std::string not_understood = "The service sent a model list this version does not understand.";
  if (!head || !body.whole) return std::unexpected(failed(not_understood));
  auto manifest = read_manifest(body.text);
  if (!manifest) {
    log::warn(kTarget, "Unreadable model list: {}", manifest.error());
    return std::unexpected(failed(not_understood));
  }
  return std::move(*manifest);
}

DownloadError refused(int status, std::optional<std::string_view> body) {
  json answer;
  if (body) answer = text::json_read::parse(*body).value_or(json());
  const json code = answer.is_object() && answer.contains("code") ? answer["code"] : json();
  std::optional<std::string> error;
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string() && !answer["error"].get_ref<const std::string&>().empty()) {
    error = answer["error"].get<std::string>();
  }
  switch (status) {
    case 401: return DownloadError::sign_in();
    case 403:
      if (code == "account_required") return DownloadError::sign_in();
      return DownloadError::not_allowed(error.value_or("Your Brisel Cloud account may not download the Danish model."));
    case 404: return DownloadError::not_offered();
    case 503: return failed("The Danish model is not ready on the server yet. Try again later.");
    default: return failed("The service answered " + std::to_string(status) + " when asked for the Danish model.");
  }
}

DownloadError cloud_error(const CloudError& error) {
  switch (error.kind()) {
    case CloudError::Kind::NotAvailable: return failed("Brisel Cloud is not set up in this build, so the Danish model cannot be downloaded.");
    case CloudError::Kind::NotSignedIn:
    case CloudError::Kind::SignIn: return DownloadError::sign_in();
    default: return failed(error.display());
  }
}

std::optional<std::uint64_t> size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

std::expected<std::string, DownloadError> sha256_of(const fs::path& path) {
  auto cannot_read = [&](int error) { return std::unexpected(failed("Could not read " + path.string() + ": " + os_text(error))); };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return cannot_read(errno);
  crypto::Sha256 digest;
  std::vector<char> buffer(kHashBuffer);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0) digest.update(std::string_view(buffer.data(), n));
    if (n < buffer.size()) {
      if (std::ferror(file.get())) return cannot_read(errno);
      break;
    }
  }
  return digest.hex_digest();
}

std::expected<void, DownloadError> run(host::Host& host, const cloud::Context& context, const sync::CancelToken& cancel) {
  auto manifest = fetch_manifest(context);
  if (!manifest) return std::unexpected(manifest.error());
  auto entries = check_manifest(*manifest);
  if (!entries) return std::unexpected(entries.error());

  const fs::path models = onboarding::speech::models_dir(host);
  const fs::path folder = model_dir(models, manifest->model);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(failed("Could not create the model folder: " + ec.message()));

  std::uint64_t total = 0;
  for (const auto& entry : *entries) total += entry.bytes;
  Progress progress(host, manifest->model, total);
  progress.report();
  // Every new file is received and checked before any moves: an update that fails on its way
  // leaves the model in place whole (its new files wait under their partial names for the next
  // run), and the model folder never holds files of two versions for longer than the moves take.
  DigestRecord record(folder);
  std::vector<const ManifestFile*> arrived;
  for (const auto& entry : *entries) {
    auto received = receive_checked(context, entry, folder, record, progress, cancel);
    if (!received) return std::unexpected(received.error());
    if (*received) arrived.push_back(&entry);
  }
  for (const ManifestFile* entry : arrived) {
    if (auto moved = move_into_place(*entry, folder, record); !moved) return moved;
  }

  if (!status(models, manifest->model).installed) return std::unexpected(failed("The model is still incomplete after the download."));
  progress.complete();
  return {};
}

std::expected<void, DownloadError> download(host::Host& host, const cloud::Context& context, const sync::CancelToken& cancel) {
  if (RUNNING.exchange(true)) return std::unexpected(failed("The Danish model is already downloading."));
  struct Running {
    ~Running() { RUNNING.store(false); }
  } running;

  std::expected<void, DownloadError> result;
  try {
    result = run(host, context, cancel);
  } catch (const std::exception& e) {
    result = std::unexpected(failed(e.what()));
  }
  if (result) {
    log::info(kTarget, "Danish model download complete");
    host.emit(kCompleteEvent, json{{"modelName", kModelName}});
  } else if (result.error().kind() != DownloadError::Kind::Cancelled) {
    log::warn(kTarget, "Danish model download failed: {}", result.error().message());
    host.emit(kErrorEvent, json{{"code", result.error().code()}, {"error", result.error().message()}, {"modelName", kModelName}});
  }
  return result;
}

}  // namespace brisel_core::engines::tolmar::download
