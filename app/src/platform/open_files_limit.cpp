/*
 * Reads the process's limit pair and writes it back with the soft value set to the hard one.
 */
#include "platform/open_files_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace app_lib::platform {

std::expected<OpenFilesLimit, std::string> raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const OpenFilesLimit before{limit.rlim_cur, limit.rlim_cur};
  // Nothing to raise, so both fields are equal; soft 1024 under hard 4096 goes on and gives {1024,
  // 4096}.
  if (limit.rlim_cur == limit.rlim_max) return before;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return OpenFilesLimit{before.before, limit.rlim_cur};
}

}  // namespace app_lib::platform
