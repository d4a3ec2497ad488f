#include "recording/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "crypto/random.h"
#include "recording/live_mark.h"

namespace brisel_core::recording::atomic_file {

namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

// A descriptor closed on every way out.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, std::error_code> sync_descriptor(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // A file system that keeps no folder entries to flush (some network and memory ones) says so
    // with EINVAL: there is nothing more to wait for.
    if (errno == EINVAL) return {};
    return std::unexpected(last_error());
  }
  return {};
}

// Opens `name` below `folder` for reading only: flushing needs no write access, and a file put in
// place may be read-only. Never blocking: a name that is a FIFO (something else put in its place)
// would otherwise wait for a writer for ever; it has nothing to flush.
std::expected<void, std::error_code> sync_at(int folder, const fs::path& name, int flags) {
  Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags));
  if (file.fd < 0) return std::unexpected(last_error());
  return sync_descriptor(file.fd);
}

// The folder that holds `name` below `folder`, flushed.
std::expected<void, std::error_code> sync_folder_of(int folder, const fs::path& name) {
  const fs::path parent = name.parent_path();
  if (parent.empty()) {
    if (folder == AT_FDCWD) return sync_at(AT_FDCWD, ".", O_DIRECTORY);
    return sync_descriptor(folder);
  }
  return sync_at(folder, parent, O_DIRECTORY);
}

std::expected<void, std::error_code> rename_at(int from_folder, const fs::path& from, int to_folder, const fs::path& to, Replace replace) {
  if (replace == Replace::Allowed) {
    if (::renameat(from_folder, from.c_str(), to_folder, to.c_str()) != 0) return std::unexpected(last_error());
    return {};
  }
  if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
  // A file system without the no-replace rename: the callers that ask for it are the only writers
  // of those names, so a look before the rename holds.
  struct stat seen {};
  if (::fstatat(to_folder, to.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
  if (::renameat(from_folder, from.c_str(), to_folder, to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

std::expected<void, std::string> write_temporary(const fs::path& temporary, std::string_view text) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto fail = [&](int error) -> std::expected<void, std::string> {
    ::unlink(temporary.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(errno);
  return {};
}

std::expected<void, std::error_code> put_in_place_at(int from_folder, const fs::path& from, int to_folder, const fs::path& to, Replace replace) {
  // The data first: a rename that reaches the disk before the blocks it names leaves, after a
  // power cut, an empty or short file under the name that was whole before.
  if (auto synced = sync_at(from_folder, from, O_NOFOLLOW); !synced) return synced;
  if (auto renamed = rename_at(from_folder, from, to_folder, to, replace); !renamed) return renamed;
  // Then the name: until the folder is flushed the rename may still be undone by a cut, and what
  // the new file replaces (an older file, the pieces it was made of) must stay until it cannot.
  return sync_folder_of(to_folder, to);
}

std::expected<void, std::error_code> put_in_place(const fs::path& from, const fs::path& to, Replace replace) {
  return put_in_place_at(AT_FDCWD, from, AT_FDCWD, to, replace);
}

std::expected<void, std::error_code> flush_in_place(const fs::path& file) {
  if (auto synced = sync_at(AT_FDCWD, file, O_NOFOLLOW); !synced) return synced;
  return sync_folder_of(AT_FDCWD, file);
}

std::expected<void, std::error_code> flush_folder(const fs::path& folder) { return sync_at(AT_FDCWD, folder, O_DIRECTORY); }

std::expected<void, std::error_code> flush_folder_at(int folder) { return sync_descriptor(folder); }

std::expected<void, std::error_code> copy_into_place(const fs::path& from, const fs::path& to) {
  const fs::path temporary = unique_temporary_for(to);
  std::error_code ec;
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    if (auto placed = put_in_place(temporary, to); !placed) ec = placed.error();
  }
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(ec);
  }
  return {};
}

std::expected<void, std::string> write_via(const fs::path& file, const fs::path& temporary, std::string_view text) {
  if (auto written = write_temporary(temporary, text); !written) return written;
  if (auto placed = put_in_place(temporary, file); !placed) {
    ::unlink(temporary.c_str());
    return std::unexpected(placed.error().message());
  }
  return {};
}

std::filesystem::path unique_temporary_for(const std::filesystem::path& file) {
  return file.parent_path() / ("." + file.filename().string() + "." + crypto::random_hex(8) + ".tmp");
}

namespace {

// The longest file name Linux accepts, in bytes.
constexpr std::size_t kLongestName = 255;

constexpr std::string_view kPendingTail = ".partial";
constexpr std::size_t kPendingHexDigits = 16;
// A temporary file no process has written to for this long, and none holds, was left by a writer
// that a kill or a power cut ended.
constexpr auto kCutOffAfter = std::chrono::hours(1);

// Whether `name` is one PendingFile gives its temporary files: "." + a name + "." + 16
// hexadecimal digits + ".partial".
bool is_pending_name(std::string_view name) {
  if (name.size() < 3 + kPendingHexDigits + kPendingTail.size() || name.front() != '.' || !name.ends_with(kPendingTail)) return false;
  const std::string_view rest = name.substr(0, name.size() - kPendingTail.size());
  const std::string_view digits = rest.substr(rest.size() - kPendingHexDigits);
  return rest[rest.size() - kPendingHexDigits - 1] == '.' &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes from `folder` the temporary files of writers that were ended part-way (a kill during a
// delivery to Downloads leaves a hidden file as large as what was written): each is ours by its
// name, untouched for an hour, and held by no process (every writer holds a lock on its file until
// it is put in place). Where the file system keeps no locks, none is taken for cut off.
void remove_cut_off_pending(const fs::path& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return;
  const int dir = ::dirfd(listing);
  // The age is read on the clock that stamped the file, the file system's (a server's for a
  // share): this process's clock set back would keep every left file for ever, one set ahead
  // would take a file for left that is not. Read once, and only when a file needs judging.
  std::optional<sync::WallTime> now;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!is_pending_name(name)) continue;
    Descriptor file(::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    if (!now) now = live_mark::file_system_now(folder, std::chrono::system_clock::now());
    if (*now - written < kCutOffAfter || ::flock(file.fd, LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file looked at: another may have taken the name since.
    struct stat there {};
    if (::fstatat(dir, entry->d_name, &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_ino == info.st_ino && there.st_dev == info.st_dev) {
      ::unlinkat(dir, entry->d_name, 0);
    }
  }
  ::closedir(listing);
}

// The first bytes of `name` that fit in `room`, never ending inside a UTF-8 sequence.
std::string cut_to(const std::string& name, std::size_t room) {
  if (name.size() <= room) return name;
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

}  // namespace

std::expected<PendingFile, std::error_code> PendingFile::create(const fs::path& folder, const std::string& name, mode_t mode) {
  const std::string tail = "." + crypto::random_hex(8) + ".partial";
  const fs::path temporary = folder / ("." + cut_to(name, kLongestName - 1 - tail.size()) + tail);
  remove_cut_off_pending(folder);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  // Held until the file is put in place or dropped: a later writer in the folder tells a file
  // still being written from one a kill left.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  return PendingFile(fd, folder, temporary);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)), temporary_(std::move(other.temporary_)),
      placed_(std::exchange(other.placed_, true)) {}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

std::expected<void, std::error_code> PendingFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<fs::path, std::error_code> PendingFile::place(const std::function<std::string(std::uint64_t)>& name_for) {
  // The data first, as for every file put in place.
  if (auto synced = sync_descriptor(fd_); !synced) return std::unexpected(synced.error());
  fs::path target;
  for (std::uint64_t n = 0;; ++n) {
    const std::string name = name_for(n);
    if (name.empty()) return std::unexpected(std::make_error_code(std::errc::file_exists));
    target = folder_ / name;
    auto renamed = rename_at(AT_FDCWD, temporary_, AT_FDCWD, target, Replace::Never);
    if (renamed) break;
    if (renamed.error() != std::errc::file_exists) return std::unexpected(renamed.error());
  }
  placed_ = true;
  // Flushed once more under the name it is opened by: whatever a file system keeps of a file's
  // own entry apart from its folder's, the file the user is told of is then on the disk as named.
  // Its data is there already, so this costs no more than that entry.
  if (auto synced = sync_descriptor(fd_); !synced) return std::unexpected(synced.error());
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(last_error());
  if (auto flushed = sync_at(AT_FDCWD, folder_, O_DIRECTORY); !flushed) return std::unexpected(flushed.error());
  return target;
}

}  // namespace brisel_core::recording::atomic_file
