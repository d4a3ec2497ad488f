// Runs cases of this test program in a child of its own, disabled ones included, and answers its
// exit status and output: for a check of what the program does around its cases (the listener
// that fails a case leaving the process changed).
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace brisel_core::test_support {

struct OwnCases {
  int status = -1;  // the exit status; -1 when it did not exit
  std::string output;
};

// `flags` are given to the child besides the filter (as the shell splits them).
inline OwnCases run_own_cases(const std::string& filter, const std::string& flags = "") {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "'" + self + "' --gtest_also_run_disabled_tests --gtest_color=no " + flags + " '--gtest_filter=" + filter + "' 2>&1";
  OwnCases run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buffer;
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) run.output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace brisel_core::test_support
