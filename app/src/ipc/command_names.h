// The fixed list of command names the dispatcher accepts, with how each runs and which area owns it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace app_lib::ipc {

enum class Mode {
  Sync,   // runs inside the dispatcher's call, on the main thread
  Async,  // runs on the blocking pool and answers later
};

// The area of the application that owns a command; the numbers are the subsystems'.
enum class Area {
  Shell = 1,
  Persistence = 2,
  Audio = 3,
  Recording = 4,
  Transcription = 5,
  LanguageModels = 6,
  Outcome = 7,
  MeetingData = 8,
  Engines = 9,
  Speakers = 10,
  SessionPage = 11,
  Cloud = 12,
  Import = 13,
  Calendar = 14,
  Dictation = 15,
  Sharing = 16,
  Privacy = 17,
  Notifications = 18,
  LocalApi = 19,
  Analytics = 21,
};

struct CommandName {
  std::string_view name;
  Mode mode;
  Area area;
};

inline constexpr std::size_t kCommandCount = 386;
inline constexpr std::size_t kShortestName = 7;
inline constexpr std::size_t kLongestName = 47;

// Sorted by length, then bytes.
extern const std::array<CommandName, kCommandCount> kCommandNames;

}  // namespace app_lib::ipc
