// Preloaded into a test's brisel (and the programs it starts) to record, in order, every flush to
// the disk, rename and removal of a file: one line each in the file $BRISEL_SYNC_ORDER_LOG,
// "S <path>", "R <from>\t<to>" or "U <path>", with absolute paths. The test reads the order back to
// see what a power cut at any point would have left. Every call goes on to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

std::string descriptor_path(int fd) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// A name through a descriptor's entry, "/proc/<pid or self>/fd/<n>/rest" (the recording reaches
// its folder through the folder's handle so), as the folder's own path and the rest.
std::string through_descriptor(const std::string& name) {
  if (name.rfind("/proc/", 0) != 0) return name;
  const std::size_t fd_at = name.find("/fd/", 6);
  if (fd_at == std::string::npos) return name;
  const std::size_t end = name.find('/', fd_at + 4);
  const std::string link = name.substr(0, end);
  char path[4096];
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0 || path[0] != '/') return name;
  return std::string(path, static_cast<std::size_t>(n)) + (end == std::string::npos ? "" : name.substr(end));
}

std::string absolute(int folder, const char* name) {
  if (name == nullptr) return {};
  if (name[0] == '/') return through_descriptor(name);
  std::string base;
  if (folder == AT_FDCWD) {
    char cwd[4096];
    base = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  } else {
    base = descriptor_path(folder);
  }
  return base + "/" + name;
}

// One whole line per write, so lines of several threads and processes do not mix.
void note(char kind, const std::string& a, const std::string& b = {}) {
  const char* log = std::getenv("BRISEL_SYNC_ORDER_LOG");
  if (log == nullptr) return;
  std::string line = std::string(1, kind) + " " + a;
  if (!b.empty()) line += "\t" + b;
  line += "\n";
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static const auto call = real<int (*)(int)>("fsync");
  const int result = call(fd);
  if (result == 0) note('S', descriptor_path(fd));
  return result;
}

int fdatasync(int fd) {
  static const auto call = real<int (*)(int)>("fdatasync");
  const int result = call(fd);
  if (result == 0) note('S', descriptor_path(fd));
  return result;
}

int rename(const char* from, const char* to) {
  static const auto call = real<int (*)(const char*, const char*)>("rename");
  const std::string a = absolute(AT_FDCWD, from), b = absolute(AT_FDCWD, to);
  const int result = call(from, to);
  if (result == 0) note('R', a, b);
  return result;
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) {
  static const auto call = real<int (*)(int, const char*, int, const char*)>("renameat");
  const std::string a = absolute(from_folder, from), b = absolute(to_folder, to);
  const int result = call(from_folder, from, to_folder, to);
  if (result == 0) note('R', a, b);
  return result;
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags) {
  static const auto call = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  const std::string a = absolute(from_folder, from), b = absolute(to_folder, to);
  const int result = call(from_folder, from, to_folder, to, flags);
  if (result == 0) note('R', a, b);
  return result;
}

int unlink(const char* path) {
  static const auto call = real<int (*)(const char*)>("unlink");
  const std::string a = absolute(AT_FDCWD, path);
  const int result = call(path);
  if (result == 0) note('U', a);
  return result;
}

int unlinkat(int folder, const char* path, int flags) {
  static const auto call = real<int (*)(int, const char*, int)>("unlinkat");
  const std::string a = absolute(folder, path);
  const int result = call(folder, path, flags);
  if (result == 0 && (flags & AT_REMOVEDIR) == 0) note('U', a);
  return result;
}

int remove(const char* path) {
  static const auto call = real<int (*)(const char*)>("remove");
  const std::string a = absolute(AT_FDCWD, path);
  const int result = call(path);
  if (result == 0) note('U', a);
  return result;
}

}  // extern "C"
