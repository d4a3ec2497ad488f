// Preloaded into a test's brisel to stand for settings files that are there but cannot be read
// (left root-owned 0600 by a run with sudo, or of mode 000; the tests run as root, who could read
// those): opening a file whose name is listed in $BRISEL_UNREADABLE_FILES (names separated by ':')
// for reading only fails with EACCES. Every other call, renames and writes included, goes on to the
// C library.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <string>

namespace {

bool refused(const char* path, int flags) {
  const char* list = std::getenv("BRISEL_UNREADABLE_FILES");
  if (list == nullptr || path == nullptr || (flags & O_ACCMODE) != O_RDONLY) return false;
  const char* slash = std::strrchr(path, '/');
  const std::string name = slash ? slash + 1 : path;
  const std::string names = std::string(":") + list + ":";
  return !name.empty() && names.find(":" + name + ":") != std::string::npos;
}

mode_t mode_of(int flags, va_list& args) { return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0; }

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  if (refused(path, flags)) {
    errno = EACCES;
    return -1;
  }
  static const auto real = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"));
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  if (refused(path, flags)) {
    errno = EACCES;
    return -1;
  }
  static const auto real = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open64"));
  return real(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  if (refused(path, flags)) {
    errno = EACCES;
    return -1;
  }
  static const auto real = reinterpret_cast<int (*)(int, const char*, int, ...)>(dlsym(RTLD_NEXT, "openat"));
  return real(folder, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) {
  if (mode && mode[0] == 'r' && !std::strchr(mode, '+') && refused(path, O_RDONLY)) {
    errno = EACCES;
    return nullptr;
  }
  static const auto real = reinterpret_cast<FILE* (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "fopen"));
  return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  if (mode && mode[0] == 'r' && !std::strchr(mode, '+') && refused(path, O_RDONLY)) {
    errno = EACCES;
    return nullptr;
  }
  static const auto real = reinterpret_cast<FILE* (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "fopen64"));
  return real(path, mode);
}

}  // extern "C"
