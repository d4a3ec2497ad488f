#include "recording/live_mark.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "crypto/random.h"
#include "log/log.h"

namespace brisel_core::recording::live_mark {
namespace {

namespace fs = std::filesystem;
constexpr auto kTarget = "brisel_core::recording::live_mark";

sync::WallTime as_wall_time(const timespec& at) {
  return sync::WallTime{std::chrono::duration_cast<sync::WallTime::duration>(std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec))};
}

// Stamps the open file with the file system's time now by writing `bytes` at its start (the file
// system stamps every write with its own clock, a server's on a network share; a time this
// process sets could come from a clock set wrong). Where the write cannot be made (a full disk
// that cannot give the bytes room), the file system's time is asked for by name.
void stamp_now(int fd, std::string_view bytes) {
  if (::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size())) return;
  (void)::futimens(fd, nullptr);
}

// The time the file system stamped on a file just made and written to.
std::optional<sync::WallTime> stamped_now(int fd) {
  stamp_now(fd, "t");
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return as_wall_time(info.st_mtim);
}

// One mark: the folder it is in and the mark file, both held open.
struct Mark {
  int folder = -1;
  int file = -1;
  std::string text;  // what the mark says, written again at each renewal
  ino_t inode = 0;
  dev_t device = 0;
};

// The marks this process holds, by file: a look at one of them is a look at our own recording.
std::mutex OURS_MUTEX;
std::set<std::pair<dev_t, ino_t>> OURS;

}  // namespace

struct Marks::State {
  std::shared_ptr<sync::Clock> clock;
  std::mutex mutex;
  std::vector<Mark> marks;
  std::shared_ptr<sync::Timer> timer;
  bool ended = false;

  void renew() {
    std::lock_guard lock(mutex);
    if (ended) return;
    for (const auto& mark : marks) stamp_now(mark.file, mark.text);
  }
};

namespace {

void schedule(const std::shared_ptr<Marks::State>& state);

void renew_and_schedule(const std::weak_ptr<Marks::State>& weak) {
  auto state = weak.lock();
  if (!state) return;
  state->renew();
  schedule(state);
}

void schedule(const std::shared_ptr<Marks::State>& state) {
  std::lock_guard lock(state->mutex);
  if (state->ended) return;
  std::weak_ptr<Marks::State> weak = state;
  state->timer = state->clock->after(kRenewEvery, [weak] { renew_and_schedule(weak); });
}

}  // namespace

Marks::Marks(std::shared_ptr<sync::Clock> clock) : state_(std::make_shared<State>()) {
  state_->clock = clock ? std::move(clock) : std::shared_ptr<sync::Clock>(sync::system_clock());
  schedule(state_);
}

Marks::~Marks() {
  std::shared_ptr<sync::Timer> timer;
  std::vector<Mark> marks;
  {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    timer = std::move(state_->timer);
    marks = std::move(state_->marks);
  }
  if (timer) timer->cancel();
  for (const auto& mark : marks) {
    {
      std::lock_guard lock(OURS_MUTEX);
      OURS.erase({mark.device, mark.inode});
    }
    // Only the mark this recording made: another may have been put at the name since.
    struct stat there {};
    if (::fstatat(mark.folder, kMarkFile, &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_ino == mark.inode) {
      ::unlinkat(mark.folder, kMarkFile, 0);
    }
    ::close(mark.file);
    ::close(mark.folder);
  }
}

std::expected<void, std::string> Marks::add(const fs::path& folder) {
  Mark mark;
  mark.folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mark.folder < 0) return std::unexpected(std::string(std::strerror(errno)));
  mark.file = ::openat(mark.folder, kMarkFile, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (mark.file < 0) {
    const int error = errno;
    ::close(mark.folder);
    return std::unexpected(std::string(std::strerror(error)));
  }
  // Where the file system keeps locks the lock says it at once, and it goes with the process
  // however that ends; the renewal covers the file systems that keep none.
  const bool locked = ::flock(mark.file, LOCK_EX | LOCK_NB) == 0;
  const std::string text = std::string("pid ") + std::to_string(::getpid()) + "\nlocked " + (locked ? "1" : "0") + "\n";
  mark.text = text;
  if (::write(mark.file, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    log::warn(kTarget, "The recording's mark in {} is incomplete: {}", folder.string(), std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(mark.file, &info) == 0) {
    mark.inode = info.st_ino;
    mark.device = info.st_dev;
    std::lock_guard lock(OURS_MUTEX);
    OURS.insert({mark.device, mark.inode});
  }
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->ended) {
      state_->marks.push_back(mark);
      mark.file = -1;
    }
  }
  if (mark.file >= 0) {
    {
      std::lock_guard lock(OURS_MUTEX);
      OURS.erase({mark.device, mark.inode});
    }
    ::unlinkat(mark.folder, kMarkFile, 0);
    ::close(mark.file);
    ::close(mark.folder);
    return std::unexpected(std::string("the recording has ended"));
  }
  state_->renew();
  return {};
}

Seen look(const fs::path& folder) {
  const int fd = ::open((folder / kMarkFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? Seen::None : Seen::Live;
  struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
  } closing{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Seen::Live;
  {
    std::lock_guard lock(OURS_MUTEX);
    if (OURS.contains({info.st_dev, info.st_ino})) return Seen::Ours;
  }
  char text[128] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  const bool locked = n > 0 && std::strstr(text, "locked 1") != nullptr;
  if (locked) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      // The recording that locked it is gone: the lock went with its process.
      ::flock(fd, LOCK_UN);
      return Seen::Stale;
    }
    if (errno == EWOULDBLOCK) return Seen::Live;
    // This process cannot take locks here: the renewal tells.
  }
  const sync::WallTime renewed = as_wall_time(info.st_mtim);
  // Where the file system's time cannot be read (no room for a file there, not even an inode),
  // the mark cannot be judged on this process's clock instead, which may be another computer's
  // or set wrong: it counts as live until it can be.
  const auto now = file_system_time(folder);
  if (!now) return Seen::Live;
  // A time ahead of now cannot be judged: it counts as fresh.
  return renewed > *now - kFreshFor ? Seen::Live : Seen::Stale;
}

sync::WallTime file_system_now(const fs::path& folder, sync::WallTime fallback) { return file_system_time(folder).value_or(fallback); }

std::optional<sync::WallTime> file_system_time(const fs::path& folder) {
  if (const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); fd >= 0) {
    const auto now = stamped_now(fd);
    ::close(fd);
    if (now) return *now;
  }
  // A file system without unnamed files (a network one, where the clock matters most). Closed
  // before it is removed: a network file system keeps an open file removed under another name.
  const fs::path probe = folder.parent_path() / (".brisel-clock-" + crypto::random_hex(8));
  if (const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
    const auto now = stamped_now(fd);
    ::close(fd);
    ::unlink(probe.c_str());
    if (now) return *now;
  }
  return std::nullopt;
}

}  // namespace brisel_core::recording::live_mark
