// A case whose check needs a process nothing else has run in (a library that opens at its first
// call, the log's last word, which ends the log for the rest of the process, a stop of start-up)
// runs that check in a child: the test program started again for this one case, so the check
// holds whatever ran before it, in whichever order the program runs its cases:
//
//   TEST(DeferredLibrary, OpensAtTheFirstCall) {
//     if (!test_support::in_a_fresh_process()) return;  // the child ran the check below
//     ASSERT_FALSE(loaded("libcurl.so.4"));
//     ...
//   }
//
// In the program's own run it starts the child, waits for it and fails the case with the child's
// output when the child's case failed, then answers false; in the child it answers true.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/eventually.h"

extern char** environ;

namespace brisel_core::test_support {

// Names the one case a child started by in_a_fresh_process runs.
inline constexpr const char* kFreshCaseVariable = "BRISEL_FRESH_CASE";

// `extra_env` ("NAME=value") is set in the child besides the program's own environment, in place
// of the program's own value of the same name (a reader of the environment takes the first it finds).
inline bool in_a_fresh_process(std::chrono::milliseconds limit = std::chrono::minutes(5), const std::vector<std::string>& extra_env = {}) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (const char* mark = std::getenv(kFreshCaseVariable); mark && name == mark) return true;

  const auto named = [](std::string_view entry, std::string_view setting) {
    const std::size_t equals = setting.find('=');
    return equals != std::string_view::npos && entry.starts_with(setting.substr(0, equals + 1));
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(std::string(kFreshCaseVariable) + "=")) continue;
    bool replaced = false;
    for (const std::string& setting : extra_env) replaced = replaced || named(entry, setting);
    if (!replaced) env.emplace_back(entry);
  }
  env.push_back(std::string(kFreshCaseVariable) + "=" + name);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + name;
  std::string no_colour = "--gtest_color=no";
  std::vector<char*> argv{program.data(), filter.data(), no_colour.data(), nullptr};

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for the child of " << name;
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    ADD_FAILURE() << "the test program could not be started again for " << name << ": error " << spawned;
    return false;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  // The output is read while the child runs, so a long one cannot fill the pipe and stall it.
  std::string output;
  int status = 0;
  const auto drain = [&] {
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  };
  const bool ended = eventually(
      [&] {
        drain();
        return waitpid(child, &status, WNOHANG) == child;
      },
      limit, std::chrono::milliseconds(2));
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  drain();
  close(out[0]);
  const bool passed = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos;
  if (!passed) {
    const std::string how = !ended ? "was killed after " + std::to_string(limit.count()) + " ms"
                            : WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                                  : "exited with status " + std::to_string(WEXITSTATUS(status));
    ADD_FAILURE() << "the case's own process " << how << "; its output:\n" << output;
  }
  return false;
}

// The library that moves a process's wall clock (Debian's faketime), and the environment that runs
// the child of in_a_fresh_process with its clock moved by `offset` ("+1h", "-2h"), the files'
// times left as the file system gives them: a clock set wrong, or another computer's beside a
// home on a server. A case without the library skips.
inline constexpr const char* kClockMovingLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

inline std::vector<std::string> clock_moved_by(const std::string& offset) {
  std::string preload = kClockMovingLibrary;
  if (const char* before = std::getenv("LD_PRELOAD"); before && *before) preload = std::string(before) + ":" + preload;
  return {"LD_PRELOAD=" + preload, "FAKETIME=" + offset, "FAKETIME_DONT_FAKE_MONOTONIC=1", "NO_FAKE_STAT=1",
          // A sanitized build's runtime would refuse a library loaded before it.
          "ASAN_OPTIONS=" + std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") + ":verify_asan_link_order=0"};
}

// The environment that has the child of in_a_fresh_process record each allocation's whole stack in a
// sanitized run (none elsewhere). The run records short ones, by frame pointers, which end at the
// first library built without them: what a library loaded with dlopen allocates at its start and
// does not give back when it is unloaded is then told from a leak of ours only by the whole stack,
// down to the loader (_dl_init in scripts/sanitizer-leaks.supp). A case that unloads such a
// library runs in such a child.
inline std::vector<std::string> whole_allocation_stacks() {
  const char* options = std::getenv("ASAN_OPTIONS");
  if (!options) return {};
  return {"ASAN_OPTIONS=" + std::string(options) + ":fast_unwind_on_malloc=0"};
}

}  // namespace brisel_core::test_support
