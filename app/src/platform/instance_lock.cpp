#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace app_lib::platform::instance_lock {
namespace fs = std::filesystem;

namespace {
std::mutex HELD_MUTEX;
// The descriptor that holds the lock; never closed, since closing it would give the folder away.
int HELD = -1;
}  // namespace

std::expected<bool, std::string> hold(const fs::path& data_folder) {
  std::lock_guard guard(HELD_MUTEX);
  if (HELD >= 0) return true;
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  // Close-on-exec: a child (a converter, the on-device generator) must not keep the folder taken
  // after this process has gone.
  const fs::path file = data_folder / kLockFile;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A lock needs no write access: a folder that cannot be written is still kept to one process.
  if (fd < 0 && (errno == EROFS || errno == EACCES)) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return false;
    return std::unexpected(std::string(std::strerror(error)));
  }
  HELD = fd;
  return true;
}

}  // namespace app_lib::platform::instance_lock
