#include "audio/recording/folder_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "recording/meeting_places.h"
#include "text/path_text.h"

namespace app_lib::audio::folder_handle {

namespace fs = std::filesystem;

namespace {

bool storable(const fs::path& path) { return brisel_core::text::path_to_text(path).has_value(); }

// Moves `from` to `to` unless something is at `to` already; whether it did.
bool rename_to_free_name(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  // A file system without the no-replace rename: only a free name is taken.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec)) || ec) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Where a folder found at `found` (which cannot be stored) may be put, best first: under its name
// made storable in the folder it went to; else, where that folder's own path cannot be stored,
// back where it was last seen (`back`, a storable name, or none), and then, when that cannot be
// reached (on another disk, say: the folder was moved to a disk of its own), in the nearest folder
// above it whose path can be stored, on its own disk.
std::vector<fs::path> storable_places(const fs::path& found, const fs::path& back) {
  const std::string name = brisel_core::text::storable_name(found.filename().native());
  if (storable(found.parent_path())) return {found.parent_path() / name};
  std::vector<fs::path> out;
  if (!back.empty()) out.push_back(back);
  for (fs::path above = found.parent_path().parent_path(); !above.empty(); above = above.parent_path()) {
    if (storable(above)) {
      out.push_back(above / name);
      break;
    }
    if (above == above.root_path()) break;
  }
  return out;
}

// The longest name a folder may have on the file systems a recording folder lies on.
constexpr std::size_t kNameMax = NAME_MAX;

// `name` cut to at most `bytes`, never inside a character (the name is storable, so UTF-8).
std::string cut_to(std::string name, std::size_t bytes) {
  if (name.size() <= bytes) return name;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
  return name;
}

// The place's name, or with "_2", "_3", ... after it, cut so that the whole fits a folder name:
// a name the length of the longest one still gets a free form when its own is taken.
fs::path with_attempt(const fs::path& place, int attempt) {
  if (attempt == 1) return place.parent_path() / cut_to(place.filename().native(), kNameMax);
  const std::string suffix = fmt::format("_{}", attempt);
  return place.parent_path() / (cut_to(place.filename().native(), kNameMax - suffix.size()) + suffix);
}

}  // namespace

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
  if (storable(last_seen_)) storable_seen_ = last_seen_;
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      via_(std::move(other.via_)),
      real_(std::move(other.real_)),
      last_seen_(std::move(other.last_seen_)),
      storable_seen_(std::move(other.storable_seen_)),
      taken_(std::move(other.taken_)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    via_ = std::move(other.via_);
    last_seen_ = std::move(other.last_seen_);
    real_ = std::move(other.real_);
    storable_seen_ = std::move(other.storable_seen_);
    taken_ = std::move(other.taken_);
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}


// One renamer at a time in the process, whichever rename it makes.
static std::mutex& renaming() {
  static std::mutex instance;
  return instance;
}

// The folder the handle holds has a name that cannot be stored: gives it one that can (see
// locate). Where it is afterwards, or nothing when no rename could be made.
// One renamer at a time in the process (the saver's handle and the record's second one look at
// once), and each try starts from the name the system gives the folder at that moment: a rename
// another look or the user made meanwhile is taken as it is, never reported as a name the folder
// no longer has.
std::optional<fs::path> FolderHandle::give_storable_name(const struct stat& held) {
  std::lock_guard lock(renaming());
  std::size_t place = 0;
  int attempt = 1;
  for (int tries = 0; tries < 200 && attempt < 100; ++tries) {
    const fs::path now = name_of(held);
    if (now.empty()) return std::nullopt;
    if (storable(now)) return now;
    const auto places = storable_places(now, storable_seen_);
    if (place >= places.size()) return std::nullopt;
    const fs::path to = with_attempt(places[place], attempt);
    if (!storable(to)) return std::nullopt;
    // Free on disk is not enough: another meeting's row may name that folder while it is gone.
    if (taken_ && taken_(to)) {
      ++attempt;
      continue;
    }
    if (rename_to_free_name(now, to)) continue;
    if (errno == EEXIST || errno == ENOTEMPTY) {
      ++attempt;
    } else if (std::error_code ec; errno == ENOENT && !fs::exists(fs::symlink_status(to.parent_path(), ec))) {
      // Where it was last seen is gone too (the recordings folder was renamed to such a name):
      // that folder is made again, one level only, so the meeting stays where it was.
      if (::mkdir(to.parent_path().c_str(), 0755) != 0 && errno != EEXIST) {
        ++place;
        attempt = 1;
      }
    } else if (errno != ENOENT) {
      // Not there (another disk, no right to write): the next place.
      ++place;
      attempt = 1;
    }
    // ENOENT at the source: renamed meanwhile; the next try reads where it is now.
  }
  return std::nullopt;
}

std::optional<fs::path> FolderHandle::move_to_free_name(const brisel_core::recording::meeting_places::FolderTaken& taken) {
  std::lock_guard lock(renaming());
  struct stat held {};
  if (::fstat(fd_, &held) != 0 || held.st_nlink == 0) return std::nullopt;
  for (int attempt = 2; attempt < 1000; ++attempt) {
    const fs::path now = name_of(held);
    if (now.empty() || !storable(now)) return std::nullopt;
    const fs::path to = with_attempt(now, attempt);
    if (taken && taken(to)) continue;
    if (rename_to_free_name(now, to)) {
      real_ = to;
      last_seen_ = to;
      storable_seen_ = to;
      return to;
    }
    if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOENT) return std::nullopt;
  }
  return std::nullopt;
}

Whereabouts FolderHandle::locate() {
  struct stat held {};
  if (::fstat(fd_, &held) != 0) return {Fate::DiskRemoved, last_seen_};
  // A removed folder has no links left, though the handle keeps it alive.
  if (held.st_nlink == 0) return {Fate::Removed, last_seen_};
  // The system's name for what the handle holds; for a folder on a file system that was unmounted
  // it names a place inside that file system, which here is something else or nothing.
  const fs::path now = name_of(held);
  if (now.empty()) return {Fate::DiskRemoved, last_seen_};
  if (now == real_ && storable(now)) return {Fate::Here, last_seen_};
  if (!storable(now)) {
    if (auto renamed = give_storable_name(held)) {
      const bool moved = *renamed != real_;
      real_ = *renamed;
      last_seen_ = *renamed;
      storable_seen_ = *renamed;
      if (!moved) return {Fate::Here, last_seen_, now};
      return {Fate::Moved, *renamed, now};
    }
    // Told once; each later look tries the rename again. Where it is at this moment, which a
    // rename meanwhile may have changed.
    const fs::path here = name_of(held);
    if (here.empty()) return {Fate::DiskRemoved, last_seen_};
    if (here == real_) return {Fate::Here, last_seen_, std::nullopt, true};
    real_ = here;
    last_seen_ = here;
    return {Fate::Moved, here, std::nullopt, true};
  }
  real_ = now;
  last_seen_ = now;
  storable_seen_ = now;
  return {Fate::Moved, now};
}

bool FolderHandle::lies_in(const struct stat& folder) const {
  const auto same = [](const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; };
  struct stat at {};
  if (::fstat(fd_, &at) != 0) return false;
  int current = fd_;
  bool found = false;
  for (int depth = 0; depth < 4096; ++depth) {
    if (same(at, folder)) {
      found = true;
      break;
    }
    const int up = ::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat above {};
    const bool climbed = up >= 0 && ::fstat(up, &above) == 0 && !same(above, at);
    if (current != fd_) ::close(current);
    current = up;
    if (!climbed) break;
    at = above;
  }
  if (current >= 0 && current != fd_) ::close(current);
  return found;
}

std::expected<FolderHandle, std::string> FolderHandle::duplicate() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  FolderHandle copy(fd, last_seen_);
  copy.real_ = real_;
  copy.last_seen_ = last_seen_;
  copy.storable_seen_ = storable_seen_;
  copy.taken_ = taken_;
  return copy;
}

fs::path FolderHandle::name_of(const struct stat& held) const {
  // A rename between reading the name and looking at what it names (the user's, or another
  // look's) makes the name miss: it is read again, and only a name that misses twice over is
  // something else's.
  fs::path previous;
  for (int tries = 0; tries < 8; ++tries) {
    const fs::path name = system_name();
    if (name.empty()) return {};
    struct stat named {};
    if (::stat(name.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return name;
    if (name == previous) return {};
    previous = name;
  }
  return {};
}

fs::path FolderHandle::system_name() const {
  char target[PATH_MAX + 1];
  const ssize_t length = ::readlink(fmt::format("/proc/self/fd/{}", fd_).c_str(), target, PATH_MAX);
  if (length <= 0) return {};
  return fs::path(std::string(target, static_cast<std::size_t>(length)));
}

}  // namespace app_lib::audio::folder_handle
