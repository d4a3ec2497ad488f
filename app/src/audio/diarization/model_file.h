// A speaker model file held open: what its trial proved and what a child then loads are the same
// bytes, whatever becomes of the path meanwhile (a fetch that puts a new file in place, a user's
// copy). A child gets the descriptor and loads the file through it (/proc/self/fd/N), never by the
// path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace app_lib::audio::diarization {

class ModelFile {
 public:
  // Opens `path` (a regular file) and reads its digest. The system's reason when it cannot.
  static std::expected<std::shared_ptr<const ModelFile>, std::string> open(const std::filesystem::path& path);
  ~ModelFile();
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_; }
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
