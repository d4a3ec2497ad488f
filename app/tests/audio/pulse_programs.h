// What the tests on the private PulseAudio server share: its settings from the environment
// (scripts/with-pulse-server sets them) and running its tools (pactl, paplay) to their end.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

extern char** environ;

namespace app_lib::test_support::pulse {

// A variable of the environment, empty when unset.
inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Runs a program (looked up in PATH) to its end; its exit status, or -1 when it could not start.
inline int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// As `run`, in the background: the future gives the exit status.
inline std::future<int> start(std::vector<std::string> args) {
  return std::async(std::launch::async, [args = std::move(args)]() mutable { return run(std::move(args)); });
}

}  // namespace app_lib::test_support::pulse
