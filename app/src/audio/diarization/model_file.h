// A speaker model file as it was read once: what its trial proved and what a child then loads are
// the same bytes, whatever becomes of the file meanwhile (a fetch that puts a new file in place, a
// user's copy over it, a file cut short or rewritten where it lies). The bytes are copied, as they
// are read for the digest, into a sealed file in memory that nobody can change; a child gets
// that descriptor and loads the model through it (/proc/self/fd/N), never by the path. A refusal
// by the digest is then always about the bytes that were run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace app_lib::audio::diarization {

class ModelFile {
 public:
  // Why a file was not read: the system's reason, and whether it lasts however often the read is
  // tried again (something at the name that is no model file: a folder, a pipe, a device, a file
  // larger than any model).
  struct Refusal {
    std::string reason;
    bool lasting = false;
  };
  // Reads `path` (a regular file; a FIFO or device is refused without waiting on it) into the
  // sealed copy, with its digest.
  static std::expected<std::shared_ptr<const ModelFile>, Refusal> open(const std::filesystem::path& path);
  ~ModelFile();
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The sealed copy's descriptor.
  int descriptor() const { return fd_; }
  // The bytes copied (and proven); the modification time is the file's when it was read.
  std::uint64_t size() const { return size_; }
  std::int64_t modified_ns() const { return modified_ns_; }
  // SHA-256 of the bytes, as lower-case hexadecimal.
  const std::string& sha256() const { return sha256_; }
  // Whether `path()` still names this very file (not one put in its place since).
  bool still_at_its_path() const;

 private:
  ModelFile() = default;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t modified_ns_ = 0;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::string sha256_;
};

// The text of a small record kept beside the models (a verdict or refusal file), read whole; none
// when it is missing, not a regular file, larger than `limit` or cannot be read. Never throws.
std::optional<std::string> read_kept_record(const std::filesystem::path& path, std::size_t limit = 1 << 20);

// The two models a separation uses.
struct ModelPaths {
  std::filesystem::path segmentation;
  std::filesystem::path embedding;
  // The values per embedding the embedding model's graph gives, as its trial measured them; 0
  // when no trial ran (engines that load no file).
  std::size_t embedding_width = 0;
  // The files as they were proven; none for callers that hold only the paths (a child then opens
  // the paths as they are).
  std::shared_ptr<const ModelFile> segmentation_file{};
  std::shared_ptr<const ModelFile> embedding_file{};
};

}  // namespace app_lib::audio::diarization
