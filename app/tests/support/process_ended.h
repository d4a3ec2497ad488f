// Whether a process has ended, for a test that waits for one it did not start itself (a child of
// a child it killed). Such a process is reaped by whoever adopts it (init, a subreaper) in its own
// time, which on a busy machine may be many seconds later; a zombie already runs nothing and holds
// no memory and no file, so it counts as ended, where `kill(pid, 0)` would still answer 0.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace app_lib::test_support {

inline bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(") ");
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

}  // namespace app_lib::test_support
