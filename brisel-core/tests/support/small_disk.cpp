/*
 * Mounts a size-limited tmpfs and uses up either its bytes or its inodes on demand, so that a test
 * can run out of space and then recover. A non-null result of `make` owns the mount, which its
 * destructor detaches. Both fillers work under fixed names, which is how `free` finds what to
 * remove.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <cerrno>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace brisel_core::test_support {
namespace fs = std::filesystem;

namespace {
constexpr auto kFiller = "filler";
constexpr auto kFilesFiller = "files-filler";
}

std::unique_ptr<SmallDisk> SmallDisk::make(const fs::path& at, std::size_t bytes, std::size_t files) {
  if (::geteuid() != 0) return nullptr;
  std::error_code ec;
  fs::create_directories(at, ec);
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (files > 0) options += ",nr_inodes=" + std::to_string(files);
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return nullptr;
  return std::unique_ptr<SmallDisk>(new SmallDisk(at));
}

// MNT_DETACH lets the unmount go through even while a file on it is still open.
SmallDisk::~SmallDisk() { ::umount2(path_.c_str(), MNT_DETACH); }

void SmallDisk::fill() {
  const int fd = ::open((path_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::vector<char> block(64 * 1024, 'f');
  // Large blocks first, then single bytes, until not one more fits.
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    // A short or failed write ends this size, and half the size then tries what is left, from 64
    // KiB down to 1 byte.
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
}

void SmallDisk::fill_files() {
  const fs::path dir = path_ / kFilesFiller;
  std::error_code ec;
  fs::create_directory(dir, ec);
  for (std::size_t n = 0;; ++n) {
    // O_EXCL makes a name left by an earlier call fail with EEXIST, which is stepped over; another
    // error ends the filling.
    const int fd = ::open((dir / std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return;
    }
  }
}

void SmallDisk::free() {
  std::error_code ec;
  fs::remove(path_ / kFiller, ec);
  fs::remove_all(path_ / kFilesFiller, ec);
}

}  // namespace brisel_core::test_support
