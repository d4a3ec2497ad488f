// Fetching the Danish model's seven files from Brisel Cloud into the model folder: the service's
// model list, then each file in the fixed order, continued from its partial file with a byte range
// and checked by size and SHA-256; once every file has arrived, the new ones move to their final
// names, each over the file it replaces. Progress, completion and failure reach the pages as
// events through the host.
//
// A file is only ever visible under its final name after its size and digest were verified, and a
// file in place stays until its replacement is whole, so the engine holder may load from the same
// folder at any time and an update that fails leaves the installed model as it was. Every call
// blocks its thread for the whole transfer: run it on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/context.h"
#include "cloud/processing.h"
#include "host/host.h"
#include "sync/cancel_token.h"

namespace brisel_core::engines::tolmar::download {

// Why a download ended without the model. `message` is what the user reads, `code` the fixed text
// that goes with it in the error event and in the start command's answer.
class DownloadError {
 public:
  enum class Kind { SignIn, NotAllowed, NotOffered, Failed, Cancelled };

  static DownloadError sign_in() { return DownloadError(Kind::SignIn, {}); }
  static DownloadError not_allowed(std::string text) { return DownloadError(Kind::NotAllowed, std::move(text)); }
  static DownloadError not_offered() { return DownloadError(Kind::NotOffered, {}); }
  static DownloadError failed(std::string text) { return DownloadError(Kind::Failed, std::move(text)); }
  static DownloadError cancelled() { return DownloadError(Kind::Cancelled, {}); }

  Kind kind() const { return kind_; }
  std::string message() const;
  // "sign_in", "not_allowed", "not_offered", "failed" or "cancelled".
  std::string_view code() const;
  bool operator==(const DownloadError&) const = default;

 private:
  DownloadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// `DownloadError::failed(text)`.
DownloadError failed(std::string text);

// One entry of the service's model list.
struct ManifestFile {
  std::string name;
  std::uint64_t bytes = 0;
  std::string sha256;  // hexadecimal, either letter case
};

// The service's model list: the version it offers and its files, in any order.
struct Manifest {
  std::string model;
  std::vector<ManifestFile> files;
};

// Reads the model list strictly: all five fields required, none twice, each of its JSON type, no
// trailing text; other fields are ignored. Fails with the reader's message.
std::expected<Manifest, std::string> read_manifest(std::string_view body);

// The folder record of the listed digest each file had when it moved into place, so that a file
// retrained at the same size is fetched again. Kept as "digests.json" in the model folder.
inline constexpr std::string_view kDigestRecord = "digests.json";

// Set while `download` runs; one download per process.
extern std::atomic<bool> RUNNING;

// A file's digest is read through one buffer of this size. (The wait for the next byte of a file
// is the cloud context's `limits.no_data`, 60 s unless a test shortens it.)
inline constexpr std::size_t kHashBuffer = 1'048'576;

// The module's entry: refuses at once (no event, no file touched) while another download runs,
// otherwise `run`, then "tolmar-model-download-complete" on success or
// "tolmar-model-download-error" on any failure but a cancel. The cloud context holds the stored
// service address and sign-in.
std::expected<void, DownloadError> download(host::Host& host, const cloud::Context& context, const sync::CancelToken& cancel);

// The transfer itself: model list, checks, folder, each file, and the final 100 % report.
std::expected<void, DownloadError> run(host::Host& host, const cloud::Context& context, const sync::CancelToken& cancel);

// GET "/v1/models/tolmar" and its body read as a `Manifest`.
std::expected<Manifest, DownloadError> fetch_manifest(const cloud::Context& context);

// An answer outside 2xx, by status and the "code" and "error" of its body (a body that is not
// JSON, or none, counts as null).
DownloadError refused(int status, std::optional<std::string_view> body);

// A failure of the cloud client before any answer.
DownloadError cloud_error(const cloud::processing::CloudError& error);

// The file's length; nothing when its metadata cannot be read (including when it is absent).
std::optional<std::uint64_t> size_of(const std::filesystem::path& path);

// The file's SHA-256 as 64 lower-case hexadecimal characters, read a megabyte at a time.
std::expected<std::string, DownloadError> sha256_of(const std::filesystem::path& path);

}  // namespace brisel_core::engines::tolmar::download
