// Preloaded into a test's brisel to stand for a file system without locks (a home on NFS without
// a lock service): flock on the data folder's lock file fails with ENOLCK, and with
// BRISEL_NO_LOCKS_ANYWHERE set every flock does (a recording's mark too). Every other call goes
// on to the C library.
#include <dlfcn.h>
#include <errno.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int flock(int fd, int operation) {
  if (const char* anywhere = std::getenv("BRISEL_NO_LOCKS_ANYWHERE"); anywhere && *anywhere) {
    errno = ENOLCK;
    return -1;
  }
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  const std::string name = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
  const std::string lock = "/brisel.lock";
  if (name.size() >= lock.size() && name.compare(name.size() - lock.size(), lock.size(), lock) == 0) {
    errno = ENOLCK;
    return -1;
  }
  static const auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "flock"));
  return real(fd, operation);
}
