// Runs a piece of a test in a child process and gives back the text it answers, so that an abort
// or a signal inside a native library shows as a failed case instead of ending the test program.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace app_lib::test_support {

// What `work` answers in the child; a child that did not exit normally answers how it ended
// ("ended by signal 11", "exited with 255").
inline std::string answer_in_child(const std::function<std::string()>& work) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    const std::string answer = work();
    for (std::size_t at = 0; at < answer.size();) {
      const ssize_t n = write(out[1], answer.data() + at, answer.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(out[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "exited with " + std::to_string(WEXITSTATUS(status));
  return answer;
}

}  // namespace app_lib::test_support
