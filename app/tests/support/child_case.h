// Runs cases of this test program in a child process with an environment of the test's making:
// for what a process reads once (its locale, its desktop's folders, its display) and keeps.
//
//   EXPECT_TRUE(test_support::run_child_case("Child.Case", {"LANG=de_DE.UTF-8"}, {"LC_"}));
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace app_lib::test_support {

// Runs this program with `--gtest_filter=<filter>`, its environment without the entries that
// begin with one of `removed` and with `set` ("NAME=value", each replacing any entry of that
// name); its output goes to /dev/null when `quiet`. True when it ran and exited with 0.
inline bool run_child_case(const std::string& filter, const std::vector<std::string>& set, const std::vector<std::string>& removed = {},
                           bool quiet = true) {
  std::vector<std::string> prefixes = removed;
  for (const auto& entry : set) prefixes.push_back(entry.substr(0, entry.find('=') + 1));
  std::vector<std::string> variables;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return entry.starts_with(p); })) variables.push_back(entry);
  }
  variables.insert(variables.end(), set.begin(), set.end());
  std::vector<char*> env;
  for (auto& v : variables) env.push_back(v.data());
  env.push_back(nullptr);

  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter_flag = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), filter_flag.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const bool started = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace app_lib::test_support
