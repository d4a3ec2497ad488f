// The fixed list of command names the dispatcher accepts.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace app_lib::ipc {

enum class Mode {
  Sync,   // runs inside the dispatcher's call, on the main thread
  Async,  // runs as a task on the run time and answers later
};

struct CommandName {
  std::string_view name;
  Mode mode;
  int area;  // the subsystem that owns the command
};

inline constexpr std::size_t kCommandCount = 366;
inline constexpr std::size_t kShortestName = 7;
inline constexpr std::size_t kLongestName = 47;

// Sorted by length, then bytes.
extern const std::array<CommandName, kCommandCount> kCommandNames;

}  // namespace app_lib::ipc
