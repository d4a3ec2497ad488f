// Runs a piece of a test in a forked child and reports what it answered, how it ended, the time it
// spent and the memory it took: a case that must stay quick and small, or that a native library may
// end, is measured on its own process. Quickness is its processor time, which a loaded machine
// does not move; the wall-time limit only ends a child that hangs. Fork before the test starts any
// thread of its own.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <functional>
#include <string>

#include "support/eventually.h"

namespace brisel_core::test_support {

struct ChildOutcome {
  std::string answer;  // what `work` answered in the child
  bool ended_normally = false;
  std::string how;     // "exit status: 0", "signal: 11", "killed after the limit"
  double seconds = 0;      // wall time: a bound for the wait only, which the machine's load moves
  double cpu_seconds = 0;  // the child's own user and system time: what a slow algorithm spends
  // How far the child's resident size rose above what it had at the fork: the pages it shares
  // with the test program (however much earlier cases made it hold) are not the work's.
  long peak_kib = 0;
};

// The process's resident size ("VmRSS") or its peak ("VmHWM"), in KiB; 0 when unreadable.
inline long resident_kib(const char* key) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  long kib = 0;
  char line[256];
  const std::size_t key_length = std::strlen(key);
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, key, key_length) == 0 && line[key_length] == ':') kib = std::strtol(line + key_length + 1, nullptr, 10);
  }
  std::fclose(status);
  return kib;
}

// `work` runs in the child, whose answer comes back through a pipe; a child still running after
// `limit` is killed.
inline ChildOutcome run_in_child(const std::function<std::string()>& work, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  ChildOutcome outcome;
  int out[2];
  int figures[2];
  if (pipe(out) != 0) {
    outcome.how = "no pipe";
    return outcome;
  }
  if (pipe(figures) != 0) {
    close(out[0]);
    close(out[1]);
    outcome.how = "no pipe";
    return outcome;
  }
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    close(figures[0]);
    // The peak starts again from the size at the fork ("5" resets it), and the growth is sent.
    const long at_fork = resident_kib("VmRSS");
    if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", clear);
      std::fclose(clear);
    }
    const std::string answer = work();
    const long growth = std::max(0L, resident_kib("VmHWM") - at_fork);
    (void)!write(figures[1], &growth, sizeof growth);
    for (std::size_t at = 0; at < answer.size();) {
      const ssize_t n = write(out[1], answer.data() + at, answer.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(out[1]);
  close(figures[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  // The answer is read while the child runs, so a long one cannot fill the pipe and stall it.
  std::string answer;
  int status = 0;
  rusage usage{};
  bool reaped = false;
  const bool ended = eventually(
      [&] {
        char buffer[4096];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
        reaped = wait4(child, &status, WNOHANG, &usage) == child;
        return reaped;
      },
      limit);
  if (!ended) {
    kill(child, SIGKILL);
    wait4(child, &status, 0, &usage);
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  outcome.answer = std::move(answer);
  long growth = 0;
  outcome.peak_kib = read(figures[0], &growth, sizeof growth) == static_cast<ssize_t>(sizeof growth) ? growth : usage.ru_maxrss;
  close(figures[0]);
  const auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  outcome.cpu_seconds = cpu(usage.ru_utime) + cpu(usage.ru_stime);
  outcome.ended_normally = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  outcome.how = !ended ? "killed after the limit"
                : WIFSIGNALED(status) ? "signal: " + std::to_string(WTERMSIG(status))
                                      : "exit status: " + std::to_string(WEXITSTATUS(status));
  return outcome;
}

}  // namespace brisel_core::test_support
