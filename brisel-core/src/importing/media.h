// Opening audio and video files for decoding. An MP4-family file (first box "ftyp") that carries
// 1 to 7 stray bytes after its last complete top-level box is seen only up to that box, since some
// decoders give up on such a tail; every other file is seen whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace brisel_core::importing::media {

// A readable, seekable view of an open file, owned by its user; closes the file when destroyed.
// Not for two threads at once.
class MediaSource {
 public:
  MediaSource(MediaSource&& other) noexcept;
  MediaSource& operator=(MediaSource&& other) noexcept;
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;
  ~MediaSource();

  // Reads at most buffer.size() bytes at the current position; 0 at the end of the view.
  std::expected<std::size_t, std::string> read(std::span<std::byte> buffer);
  // As lseek: whence SEEK_SET, SEEK_CUR or SEEK_END (from the end of the view, clamped at 0).
  std::expected<std::uint64_t, std::string> seek(std::int64_t offset, int whence);
  bool is_seekable() const { return true; }
  // The bytes visible: the file's length, or the end of its last complete box.
  std::uint64_t byte_length() const { return end_; }
  // Whether the view ends before the file does.
  bool is_limited() const { return limited_; }

 private:
  friend std::expected<MediaSource, std::string> open_media_source(const std::filesystem::path& path);
  MediaSource(int fd, std::uint64_t end, bool limited) : fd_(fd), end_(end), limited_(limited) {}

  int fd_ = -1;
  std::uint64_t end_ = 0;
  bool limited_ = false;
};

// Opens `path` for decoding, or "Failed to open audio file '{path}': {reason}".
std::expected<MediaSource, std::string> open_media_source(const std::filesystem::path& path);

}  // namespace brisel_core::importing::media
