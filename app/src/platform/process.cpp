/*
 * Starts programs detached, leaving a thread behind to collect each exit status, and looks
 * programs up by walking the folders of PATH.
 */
#include "platform/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace app_lib::platform::process {

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("no program to start"));
  std::vector<char*> args;
  // The pointers borrow argv's strings, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0) {
    return std::unexpected(std::string(std::strerror(rc)));
  }
  // Nobody waits for the program; this thread only reaps it so it does not linger as a zombie.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait; only then is it repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

bool on_path(std::string_view program) {
  if (program.empty() || program.find('/') != std::string_view::npos) return false;
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view folders(path);
  while (true) {
    const size_t colon = folders.find(':');
    // With no colon left, substr takes the whole rest: "/usr/bin::/bin" yields "/usr/bin", an
    // empty entry that is skipped, then "/bin".
    const std::string_view folder = folders.substr(0, colon);
    if (!folder.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(std::string(folder)) / std::string(program);
      std::error_code ec;
      // A folder can pass the X_OK test too, hence the second check.
      if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, ec)) return true;
    }
    if (colon == std::string_view::npos) return false;
    folders.remove_prefix(colon + 1);
  }
}

}  // namespace app_lib::platform::process
