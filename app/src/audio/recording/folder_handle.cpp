#include "audio/recording/folder_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "recording/meeting_places.h"

namespace app_lib::audio::folder_handle {

namespace fs = std::filesystem;

std::expected<FolderHandle, std::string> FolderHandle::open(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return FolderHandle(fd, folder);
}

FolderHandle::FolderHandle(int fd, const fs::path& named)
    : fd_(fd), via_(fmt::format("/proc/{}/fd/{}", ::getpid(), fd)), real_(system_name()) {
  // The system's name is the folder's canonical one (no link, no "." part): the one spelling every
  // place of the meeting and its row are named from.
  last_seen_ = real_.empty() ? brisel_core::recording::meeting_places::canonical_folder(named) : real_;
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), via_(std::move(other.via_)), real_(std::move(other.real_)), last_seen_(std::move(other.last_seen_)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    via_ = std::move(other.via_);
    last_seen_ = std::move(other.last_seen_);
    real_ = std::move(other.real_);
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Whereabouts FolderHandle::locate() {
  struct stat held {};
  if (::fstat(fd_, &held) != 0) return {Fate::DiskRemoved, last_seen_};
  // A removed folder has no links left, though the handle keeps it alive.
  if (held.st_nlink == 0) return {Fate::Removed, last_seen_};
  // The system's name for what the handle holds; for a folder on a file system that was unmounted
  // it names a place inside that file system, which here is something else or nothing.
  const fs::path now = system_name();
  struct stat named {};
  if (now.empty() || ::stat(now.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return {Fate::DiskRemoved, last_seen_};
  }
  if (now == real_) return {Fate::Here, last_seen_};
  real_ = now;
  last_seen_ = now;
  return {Fate::Moved, now};
}

std::expected<FolderHandle, std::string> FolderHandle::duplicate() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  FolderHandle copy(fd, last_seen_);
  copy.real_ = real_;
  copy.last_seen_ = last_seen_;
  return copy;
}

fs::path FolderHandle::system_name() const {
  char target[PATH_MAX + 1];
  const ssize_t length = ::readlink(fmt::format("/proc/self/fd/{}", fd_).c_str(), target, PATH_MAX);
  if (length <= 0) return {};
  return fs::path(std::string(target, static_cast<std::size_t>(length)));
}

}  // namespace app_lib::audio::folder_handle
