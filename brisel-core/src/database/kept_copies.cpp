#include "database/kept_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "crypto/random.h"
#include "database/date_time.h"
#include "database/manager.h"
#include "log/log.h"
#include "recording/atomic_file.h"

namespace brisel_core::database::kept_copies {
namespace {

namespace fs = std::filesystem;

constexpr auto kTarget = "app_lib::database::manager";
constexpr std::size_t kRoutineCopiesKept = 3;
constexpr std::size_t kBuffer = 1 << 20;

std::error_code last_error() { return {errno, std::generic_category()}; }

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// A descriptor closed on every way out.
struct Descriptor {
  int fd;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads `from` to its end a buffer at a time, giving each piece to `take`, and answers its mark.
template <typename Take>
std::expected<Mark, std::error_code> read_marked(int from, Take take) {
  std::vector<char> buffer(kBuffer);
  crypto::Sha256 digest;
  Mark mark;
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    if (auto taken = take(piece); !taken) return std::unexpected(taken.error());
    digest.update(piece);
    mark.size += piece.size();
  }
  mark.digest = digest.hex_digest();
  return mark;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t n = ::write(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Copies `from` to the new file `to` in one pass, answering the mark of the bytes it read, which
// are the bytes it wrote.
std::expected<Mark, std::error_code> copy_marked(const fs::path& from, const fs::path& to) {
  Descriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (source.fd < 0) return std::unexpected(last_error());
  Descriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (target.fd < 0) return std::unexpected(last_error());
  auto mark = read_marked(source.fd, [&](std::string_view piece) { return write_all(target.fd, piece); });
  if (!mark) return mark;
  if (::close(std::exchange(target.fd, -1)) != 0) return std::unexpected(last_error());
  if (auto flushed = recording::atomic_file::flush_in_place(to); !flushed) return std::unexpected(flushed.error());
  return mark;
}

// Only the newest routine copies stay: each start after a crash makes one, and the disk must not
// fill with them. A damaged copy may be the only one of a library and stays.
void prune_routine_copies(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> copies;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kCopyPrefix) && it->is_directory(ec)) copies.emplace_back(stamp_of(it->path()), it->path());
  }
  if (copies.size() <= kRoutineCopiesKept) return;
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kRoutineCopiesKept; i < copies.size(); ++i) {
    fs::remove_all(copies[i].second, ec);
    if (ec) log::warn(kTarget, "Could not remove the old database copy {}: {}", copies[i].second.string(), ec.message());
    else log::info(kTarget, "Removed the old database copy {}", copies[i].second.string());
  }
}

std::vector<fs::path> files_of(const DatabasePaths& paths) { return {paths.database, paths.wal, paths.shm}; }

// Which library a copy was made of, kept in the copy's folder.
constexpr auto kIdentityFile = ".library";

// The database file as one library: the file itself (its device and inode, and its birth where
// the file system keeps one), which a library in use keeps from run to run and a new or rebuilt
// library does not. Empty when the file cannot be looked at.
std::string identity_of(const fs::path& database) {
  struct statx info {};
  if (::statx(AT_FDCWD, database.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &info) != 0) return {};
  std::string identity = std::to_string(info.stx_dev_major) + ":" + std::to_string(info.stx_dev_minor) + ":" + std::to_string(info.stx_ino);
  if (info.stx_mask & STATX_BTIME) identity += ":" + std::to_string(info.stx_btime.tv_sec) + "." + std::to_string(info.stx_btime.tv_nsec);
  return identity;
}

std::string identity_in(const fs::path& copy) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(copy / kIdentityFile, ec))) return {};
  Descriptor in(::open((copy / kIdentityFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd < 0) return {};
  char text[256];
  const ssize_t n = ::read(in.fd, text, sizeof text);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

std::vector<fs::path> damaged_folders(const fs::path& folder) {
  std::vector<fs::path> damaged;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->path().filename().string().starts_with(kDamagedPrefix) && fs::is_directory(fs::symlink_status(it->path(), kind))) {
      damaged.push_back(it->path());
    }
  }
  // Newest first.
  std::sort(damaged.rbegin(), damaged.rend());
  return damaged;
}

}  // namespace

std::optional<Mark> mark_of(const fs::path& file) {
  if (!is_plain_file(file)) return std::nullopt;
  Descriptor source(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (source.fd < 0) return std::nullopt;
  auto mark = read_marked(source.fd, [](std::string_view) -> std::expected<void, std::error_code> { return {}; });
  if (!mark) return std::nullopt;
  return *mark;
}

bool KeptCopy::holds_as_found(const std::string& name) const {
  const auto it = found.find(name);
  return it != found.end() && mark_of(folder / name) == it->second;
}

std::expected<KeptCopy, std::error_code> make(const DatabasePaths& paths, std::string_view prefix) {
  const std::string stem = std::string(prefix) + utc_file_stamp();
  KeptCopy copy{paths.folder / stem, {}};
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(copy.folder, ec)); ++n) copy.folder = paths.folder / (stem + "-" + std::to_string(n));
  fs::create_directory(copy.folder, ec);
  if (ec) return std::unexpected(ec);
  auto fail = [&](std::error_code why) -> std::expected<KeptCopy, std::error_code> {
    std::error_code ignored;
    fs::remove_all(copy.folder, ignored);
    return std::unexpected(why);
  };
  for (const auto& file : files_of(paths)) {
    if (!is_plain_file(file)) continue;
    auto mark = copy_marked(file, copy.folder / file.filename());
    if (!mark) return fail(mark.error());
    copy.found.emplace(file.filename().string(), std::move(*mark));
  }
  if (const std::string identity = identity_of(paths.database); !identity.empty()) {
    if (auto written = recording::atomic_file::write_via(copy.folder / kIdentityFile, copy.folder / ".library.tmp", identity); !written) {
      return fail(std::make_error_code(std::errc::io_error));
    }
  }
  if (auto flushed = recording::atomic_file::flush_in_place(copy.folder); !flushed) return fail(flushed.error());
  if (prefix == kCopyPrefix) prune_routine_copies(paths.folder);
  return copy;
}

std::optional<KeptCopy> holding_these_files(const DatabasePaths& paths) {
  const std::vector<fs::path> damaged = damaged_folders(paths.folder);
  std::error_code ec;
  if (damaged.empty() || !is_plain_file(paths.database)) return std::nullopt;
  // Sizes first: a digest is read only of files that may be the same. An empty log holds
  // nothing (a connection that failed to open leaves one behind).
  std::map<std::string, std::uintmax_t> sizes;
  for (const auto& file : {paths.database, paths.wal}) {
    if (!is_plain_file(file)) continue;
    const auto size = fs::file_size(file, ec);
    if (ec || (size == 0 && file == paths.wal)) continue;
    sizes[file.filename().string()] = size;
  }
  std::map<std::string, Mark> now;
  for (const auto& folder : damaged) {
    bool same = true;
    for (const auto& [name, size] : sizes) {
      std::error_code missing;
      if (!is_plain_file(folder / name) || fs::file_size(folder / name, missing) != size) same = false;
    }
    if (!same) continue;
    KeptCopy copy{folder, {}};
    for (const auto& [name, size] : sizes) {
      if (!now.contains(name)) {
        auto mark = mark_of(paths.folder / name);
        if (!mark) return std::nullopt;
        now.emplace(name, std::move(*mark));
      }
      if (mark_of(folder / name) != now[name]) same = false;
    }
    if (!same) continue;
    // What the copy holds of the files is what was found; its index, as the copy has it.
    copy.found = now;
    for (const auto& file : {paths.wal, paths.shm}) {
      const std::string name = file.filename().string();
      if (copy.found.contains(name)) continue;
      if (auto mark = mark_of(folder / name)) copy.found.emplace(name, std::move(*mark));
    }
    return copy;
  }
  return std::nullopt;
}

std::optional<KeptCopy> of_this_library(const DatabasePaths& paths) {
  const std::string identity = identity_of(paths.database);
  if (identity.empty()) return std::nullopt;
  for (const auto& folder : damaged_folders(paths.folder)) {
    if (identity_in(folder) != identity) continue;
    KeptCopy copy{folder, {}};
    for (const auto& file : files_of(paths)) {
      if (auto mark = mark_of(folder / file.filename())) copy.found.emplace(file.filename().string(), std::move(*mark));
    }
    return copy;
  }
  return std::nullopt;
}

void mark_damaged(KeptCopy& copy) {
  const std::string name = copy.folder.filename().string();
  if (!name.starts_with(kCopyPrefix)) return;
  const fs::path renamed = copy.folder.parent_path() / (std::string(kDamagedPrefix) + name.substr(kCopyPrefix.size()));
  if (recording::atomic_file::put_in_place(copy.folder, renamed, recording::atomic_file::Replace::Never)) copy.folder = renamed;
}

std::string stamp_of(const fs::path& entry) {
  const std::string name = entry.filename().string();
  for (auto prefix : {kCopyPrefix, kDamagedPrefix}) {
    if (name.starts_with(prefix)) return name.substr(prefix.size());
  }
  return {};
}

}  // namespace brisel_core::database::kept_copies
