// The mark a recording in progress leaves in each folder it writes into, so that any copy of the
// program (another login's, one started without the data folder's lock, a later start) can tell
// a folder still being recorded into from one a crash left: a file renewed every minute, also
// while the recording is paused or gets no audio, and locked by the recording where the file
// system keeps locks. The age of the recording's pieces alone never tells: a paused recording
// writes none for as long as it is paused.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/clock.h"

namespace brisel_core::recording::live_mark {

inline constexpr const char* kMarkFile = ".recording-in-progress";
inline constexpr std::chrono::seconds kRenewEvery{60};
// A mark whose recording holds no lock on it counts as live while renewed this recently.
inline constexpr std::chrono::seconds kFreshFor{180};

// The marks of one recording. Each is made in a folder held open (it follows the folder wherever
// it is renamed or moved), renewed every kRenewEvery of `clock`, and removed when this goes. A
// renewal writes the mark's text again, so that the file system stamps it with its own time,
// never this process's: a copy judging the mark compares it with that same clock
// (file_system_now), so neither copy's clock being wrong (another computer's, set by hand) makes a
// live mark look old.
class Marks {
 public:
  explicit Marks(std::shared_ptr<sync::Clock> clock = nullptr);
  ~Marks();
  Marks(const Marks&) = delete;
  Marks& operator=(const Marks&) = delete;

  // Marks the folder at `folder` (a name, or a folder handle's "/proc/self/fd/<n>"). The error
  // says why it could not be marked; the recording goes on all the same.
  std::expected<void, std::string> add(const std::filesystem::path& folder);

  // What the renewal timer shares with the marks (defined in the source).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

enum class Seen {
  None,   // no mark: no recording of this program's is under way there
  Ours,   // a recording of this process holds it
  Live,   // a recording of another process holds it, or renewed it lately
  Stale,  // left by a recording that ended without removing it (the program was ended)
};

// What the mark in `folder` says. Its age is read on the clock of the file system that holds it
// (file_system_now), never on this process's: a caller cannot hand in a clock set wrong, which
// would make a live recording's mark look old and its folder removable.
Seen look(const std::filesystem::path& folder);

// The time now on the clock of the file system that holds `folder`, which stamps the times of its
// files (a server's clock for a folder on a network share): read from an unnamed file made and
// written to in the folder (nothing appears there), else from a hidden file made and removed
// beside it. `fallback` when neither can be made (a folder that cannot be written).
sync::WallTime file_system_now(const std::filesystem::path& folder, sync::WallTime fallback);
// The same, none when neither file can be made: for a judgement that must not fall back on this
// process's clock.
std::optional<sync::WallTime> file_system_time(const std::filesystem::path& folder);

}  // namespace brisel_core::recording::live_mark
