// The background check of the whole database file: damage in pages the program has not read yet
// goes unseen until the day they are needed, so the file is read through once while the program
// is idle.
#pragma once

#include <filesystem>
#include <string>

namespace brisel_core::database::integrity_check {

// While one lives, no check runs: one under way stops at once, and none starts. Work that must
// not wait behind a read of the whole file takes one: an erasure, a forget, the exit's
// checkpoint. Cheap; any thread.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

enum class Outcome {
  Sound,    // "ok"
  Damaged,  // the check found damage, or the file could not be read as sound
  GaveWay,  // a Hold stopped it or kept it from starting; try again later
  Failed,   // it could not run (the file cannot be opened, say)
};

struct Result {
  Outcome outcome = Outcome::Failed;
  // What the check found, or why it did not run.
  std::string findings;
};

// Runs "PRAGMA quick_check" on a read-only connection of its own to `database`; the program's
// pool is not used, and its writers are not held up.
Result run(const std::filesystem::path& database);

}  // namespace brisel_core::database::integrity_check
