#include "platform/open_path.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace app_lib::platform::open_path {
namespace {

std::mutex program_mutex;
std::string program = "xdg-open";

}  // namespace

void set_opener_program(std::string replacement) {
  std::lock_guard lock(program_mutex);
  program = std::move(replacement);
}

std::expected<void, std::string> open_path(const std::filesystem::path& path) {
  std::string opener;
  {
    std::lock_guard lock(program_mutex);
    opener = program;
  }
  const std::string argument = path.string();
  char* argv[] = {opener.data(), const_cast<char*>(argument.c_str()), nullptr};
  pid_t pid = 0;
  if (const int rc = posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    return std::unexpected(std::string(std::strerror(rc)));
  }
  // Nobody waits for the opener; this thread only reaps it so it does not linger as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace app_lib::platform::open_path
