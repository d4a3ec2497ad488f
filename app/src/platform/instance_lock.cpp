#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "log/log.h"
#include "sync/process_state.h"

namespace app_lib::platform::instance_lock {
namespace fs = std::filesystem;

namespace {
constexpr auto kTarget = "app_lib::platform::instance_lock";

std::mutex HELD_MUTEX;
// The descriptors that hold the locks, by the folder asked for; never closed, since closing one
// would give its folder away. The program holds one; a process asked for another folder holds that
// one too, rather than answering for a folder it never locked.
std::map<fs::path, int> HELD;
std::atomic<bool> WITHOUT_LOCK{false};
const bool kWithoutLockEnrolled = brisel_core::process_state::enrol({
    .name = "run without the lock",
    .read = [] { return std::string(WITHOUT_LOCK.load() ? "on" : "off"); },
    .save = [] { return [was = WITHOUT_LOCK.load()] { WITHOUT_LOCK = was; }; },
});

// Opens the lock file (made when missing), never through a link; -1 with errno set on failure.
// Close-on-exec: a child (a converter, the on-device generator) must not keep the folder taken
// after this process has gone. Non-blocking, so that a pipe of that name does not hold the start.
int open_lock_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  // A lock needs no write access: a folder that cannot be written is still kept to one process.
  if (fd < 0 && (errno == EROFS || errno == EACCES)) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  return fd;
}

bool is_regular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::string stamp_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// Whether a running process holds a lock on the file, as /proc/locks lists the locks of this
// machine (by inode alone: the device numbers it shows are not always those stat gives). True
// when the list cannot be read, so that nothing that may be held is ever set aside.
bool someone_locks(ino_t inode) {
  std::ifstream in("/proc/locks");
  if (!in) return true;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // "1: FLOCK ADVISORY WRITE <pid> <maj>:<min>:<inode> 0 EOF"; a waiting lock has "->" second.
    const std::size_t at = (w.size() > 1 && w[1] == "->") ? 2 : 1;
    if (w.size() < at + 5) continue;
    unsigned major = 0, minor = 0;
    unsigned long long found = 0;
    if (std::sscanf(w[at + 4].c_str(), "%x:%x:%llu", &major, &minor, &found) == 3 && found == inode) return true;
  }
  return false;
}

// Puts what stands at the lock file's name, when it is not a regular file, out of the way: a link
// is removed (what it points to stays), anything else (a folder, a pipe) is renamed with a stamp.
// With `unopenable`, a regular file this user cannot open (another user's: a run with sudo left
// it) is renamed too, but only while no running process holds a lock on it: a copy started with
// sudo that still runs holds it, and a fresh file then would let two copies run.
// Done under a lock on the data folder itself, so that two copies mending at once cannot remove
// the file the other has just made and locked: each looks again once it holds the folder.
std::expected<void, std::string> set_aside(const fs::path& data_folder, const fs::path& file, bool unopenable = false) {
  const int folder = ::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) (void)::flock(folder, LOCK_EX);
  struct Closing {
    int fd;
    ~Closing() {
      if (fd >= 0) ::close(fd);
    }
  } closing{folder};
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) {
    if (!unopenable) return {};
    if (someone_locks(st.st_ino)) return std::unexpected(std::string("held"));
  }
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
    brisel_core::log::warn(kTarget, "The lock file {} was a link: removed, to be made afresh", file.string());
    return {};
  }
  const std::string base = file.string() + "-set-aside-" + stamp_now();
  for (int n = 1; n < 100; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    struct stat taken {};
    if (::lstat(aside.c_str(), &taken) == 0) continue;
    if (::rename(file.c_str(), aside.c_str()) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(std::string(std::strerror(errno)));
    }
    brisel_core::log::warn(kTarget, "The lock file {} was {}: set aside as {}, to be made afresh", file.string(),
                           S_ISREG(st.st_mode) ? "a file this user cannot open" : "not a regular file", aside);
    return {};
  }
  return std::unexpected(std::string("too many earlier lock files set aside"));
}

}  // namespace

std::expected<bool, std::string> hold(const fs::path& data_folder) {
  std::lock_guard guard(HELD_MUTEX);
  if (HELD.contains(data_folder)) return true;
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  const fs::path file = data_folder / kLockFile;
  // A name that is not a regular file (a folder, a link, a pipe) cannot be locked: it is set aside
  // and the file made afresh. A few turns, in case something puts one back meanwhile.
  int fd = -1;
  for (int turn = 0; fd < 0; ++turn) {
    fd = open_lock_file(file);
    const int error = errno;
    if (fd >= 0 && is_regular(fd)) break;
    // The data folder is this user's: a file in it this user cannot open was left by another
    // user's run (sudo) and is set aside like anything else that is no lock file of theirs.
    const bool unopenable = fd < 0 && (error == EACCES || error == EPERM);
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    } else if (error != ELOOP && error != EISDIR && error != ENXIO && !unopenable) {
      return std::unexpected(std::string(std::strerror(error)));
    }
    if (turn == 2) return std::unexpected(std::string("the lock file keeps being replaced by something that is not a file"));
    if (auto aside = set_aside(data_folder, file, unopenable); !aside) {
      // Another user's copy of the program holds it: it is running on this folder.
      if (aside.error() == "held") return false;
      return std::unexpected(std::string(unopenable ? "the lock file cannot be opened and cannot be set aside: "
                                                    : "the lock file is not a file and cannot be set aside: ") + aside.error());
    }
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    ::close(fd);
    if (error == EWOULDBLOCK) return false;
    return std::unexpected(std::string(std::strerror(error)));
  }
  HELD.emplace(data_folder, fd);
  return true;
}

void run_without_lock() { WITHOUT_LOCK = true; }

bool running_without_lock() { return WITHOUT_LOCK.load(); }

WithoutLockScope::WithoutLockScope() : before_(WITHOUT_LOCK.exchange(true)) {}

WithoutLockScope::~WithoutLockScope() { WITHOUT_LOCK = before_; }

}  // namespace app_lib::platform::instance_lock
