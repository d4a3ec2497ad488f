#include "importing/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace brisel_core::importing::media {

namespace {

std::string system_error(int code) { return std::strerror(code); }

// Reads exactly buffer.size() bytes at `offset`; none when the file ends first or cannot be read.
bool read_exactly(int fd, std::uint64_t offset, std::span<unsigned char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

std::uint64_t big_endian(std::span<const unsigned char> bytes) {
  std::uint64_t value = 0;
  for (const unsigned char b : bytes) value = (value << 8) | b;
  return value;
}

// Where the walk over the top-level boxes of an MP4-family file stopped, or none when the file
// does not start with an "ftyp" box.
std::optional<std::uint64_t> end_of_boxes(int fd, std::uint64_t length) {
  std::uint64_t offset = 0;
  while (offset + 8 <= length) {
    std::array<unsigned char, 8> header;
    if (!read_exactly(fd, offset, header)) break;
    if (offset == 0 && std::memcmp(header.data() + 4, "ftyp", 4) != 0) return std::nullopt;
    std::uint64_t size = big_endian(std::span(header).first(4));
    if (size == 1) {
      std::array<unsigned char, 8> large;
      if (!read_exactly(fd, offset + 8, large)) break;
      size = big_endian(large);
    } else if (size == 0) {
      return length;  // runs to the end of the file
    }
    if (size < 8) return length;
    if (size > length - offset) return length;
    offset += size;
  }
  if (offset == 0) return std::nullopt;  // too short to hold a box, or its header unreadable
  return offset;
}

}  // namespace

MediaSource::MediaSource(MediaSource&& other) noexcept : fd_(other.fd_), end_(other.end_), limited_(other.limited_) { other.fd_ = -1; }

MediaSource& MediaSource::operator=(MediaSource&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    end_ = other.end_;
    limited_ = other.limited_;
    other.fd_ = -1;
  }
  return *this;
}

MediaSource::~MediaSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> MediaSource::read(std::span<std::byte> buffer) {
  const off_t position = ::lseek(fd_, 0, SEEK_CUR);
  if (position < 0) return std::unexpected(system_error(errno));
  const auto at = static_cast<std::uint64_t>(position);
  if (at >= end_) return 0;
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end_ - at));
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), wanted);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(system_error(errno));
  }
}

std::expected<std::uint64_t, std::string> MediaSource::seek(std::int64_t offset, int whence) {
  off_t target = 0;
  if (whence == SEEK_END) {
    const auto from_end = static_cast<std::int64_t>(end_) + offset;
    target = static_cast<off_t>(std::max<std::int64_t>(0, from_end));
    whence = SEEK_SET;
  } else {
    target = static_cast<off_t>(offset);
  }
  const off_t position = ::lseek(fd_, target, whence);
  if (position < 0) return std::unexpected(system_error(errno));
  return static_cast<std::uint64_t>(position);
}

std::expected<MediaSource, std::string> open_media_source(const std::filesystem::path& path) {
  const auto failed = [&path](const std::string& reason) {
    return std::unexpected("Failed to open audio file '" + path.string() + "': " + reason);
  };
  // Opened without blocking: a named pipe must not hold the caller until some writer appears.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(system_error(errno));
  MediaSource source(fd, 0, false);
  struct stat info;
  if (::fstat(fd, &info) != 0) return std::unexpected(system_error(errno));
  // A pipe or a device never ends (or ends when someone else decides); only files are decoded.
  if (!S_ISREG(info.st_mode)) return failed(S_ISDIR(info.st_mode) ? system_error(EISDIR) : "not a regular file");
  ::fcntl(fd, F_SETFL, 0);
  const auto length = static_cast<std::uint64_t>(info.st_size);
  source.end_ = length;
  const auto boxes_end = end_of_boxes(fd, length);
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(system_error(errno));
  if (boxes_end && *boxes_end < length && length - *boxes_end < 8) {
    source.end_ = *boxes_end;
    source.limited_ = true;
  }
  return source;
}

}  // namespace brisel_core::importing::media
