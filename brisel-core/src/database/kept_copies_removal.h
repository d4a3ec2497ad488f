// What a removal of meetings asks of the copies of the database kept beside it (kept_copies.h).
// A routine copy holds the library as a start after a crash found it: once a meeting is removed,
// each routine copy is rewritten without it (its rows deleted, the copy's log folded in and the
// file rebuilt, so nothing of it stays readable), and the copy goes on serving the rest of the
// library; a copy that cannot be rewritten goes. A damaged copy may be the only one of a library
// that failed to open: it is never changed here, and one that still holds what was removed is
// counted. Every removal of meetings comes through here, so the copies follow each the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"

namespace brisel_core::database::kept_copies {

// What the copies hold after a removal.
struct AfterRemoval {
  std::uint64_t rewritten = 0;        // routine copies rewritten without the meetings
  std::uint64_t removed = 0;          // routine copies removed because they could not be rewritten
  std::uint64_t damaged_holding = 0;  // damaged copies that still hold what was removed
  std::vector<std::string> failures;  // copies that stayed as they were, with the reason
};

// The removal of some meetings' rows, for the routine copies to follow. Made before the rows go:
// it notes the meetings' ids in the data folder, so that a removal the end of the program cuts
// off before `finish` is finished at the next start (finish_noted). Nothing happens without a
// data folder or without meetings. A pass makes one for all the meetings it may remove, so the
// copies are rewritten once per pass, not once per meeting.
class Forgetting {
 public:
  Forgetting(std::filesystem::path data_dir, std::vector<std::string> meeting_ids);
  Forgetting(const Forgetting&) = delete;
  Forgetting& operator=(const Forgetting&) = delete;

  // Rewrites every routine copy that holds one of the noted meetings that `live` no longer holds
  // (a meeting still there, held or not removed after all, stays in the copies), counts the
  // damaged copies that hold one, and drops the meetings from the note. Once only.
  AfterRemoval finish(Pool& live);

 private:
  std::filesystem::path data_dir_;
  std::vector<std::string> ids_;
};

// Finishes what removals the end of the program cut off left noted. Called once the database is
// open, before anything new is removed.
AfterRemoval finish_noted(const std::filesystem::path& data_dir, Pool& live);

// For a removal that changed more than whole meetings' rows (an erasure takes a person out of
// every record; delete-everything takes the dictations and the vocabulary too): deleting rows
// cannot bring a routine copy into line, so every routine copy goes, and every damaged one too
// with `damaged_too`. Otherwise a damaged copy counts when one of its files gives `found` true.
AfterRemoval remove_routine_copies(const std::filesystem::path& data_dir, bool damaged_too,
                                   const std::function<bool(std::string_view window)>& found, std::size_t overlap);

// Whether `found` is true of some window of the file's bytes: read a MiB at a time, each window
// overlapping the one before by `overlap` bytes, so that a match up to that long is never cut in
// two, and the file is never held whole.
bool file_holds(const std::filesystem::path& file, const std::function<bool(std::string_view window)>& found, std::size_t overlap);

}  // namespace brisel_core::database::kept_copies
