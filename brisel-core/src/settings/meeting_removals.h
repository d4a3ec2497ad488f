// The files of meetings whose rows are gone. Deleting a meeting's row marks it in
// `meeting_removals` with its folder (a trigger, in the same transaction, whichever path deletes
// it), so that its folder and the places beside it (recording/meeting_places.h: held and
// per-source audio) are never left for good by the end of the program between the rows' commit
// and the files' removal: once no row names the folder, nothing else could find them. The mark goes
// once they are gone; the start finishes every mark before anything reads those places.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "settings/retention.h"

namespace brisel_core::settings::meeting_removals {

// One meeting whose rows went while its files may still be there.
struct Pending {
  std::string meeting_id;
  std::string folder_path;
  // The recording the meeting was saved from (its row's recording_id): none for a meeting saved
  // before that was kept, or not from a recording.
  std::optional<std::string> recording_id = std::nullopt;
};

// Whether a meeting's row (meetings.folder_path) or a mark here names `folder`, in its one
// spelling or as written, whether or not anything lies at it on disk: a name another meeting's
// folder has, that no folder the program names or renames may take. A library that cannot be
// read answers yes.
bool folder_named(database::Connection& c, const std::filesystem::path& folder);

// Every mark, in the table's order.
database::DbResult<std::vector<Pending>> list(database::Connection& c);

// After a path's own removal of the meeting's files: the mark goes when nothing of the meeting is
// left (its folder is not there and no place beside it stayed, `places_left`), or when the folder
// is another meeting's (`theirs`: that meeting's removal takes it). Otherwise it stays for the
// start or a later removal.
void settle(database::Connection& c, std::string_view meeting_id, const std::filesystem::path& folder, bool places_left, bool theirs = false);

// What finishing one mark did. `left`: the folder and the places beside it still there (the mark
// stays with them). `theirs`: another meeting's folder is this folder by then, so its files are
// that meeting's and stay untouched (the mark goes: that meeting's own removal takes them).
struct Finished {
  std::vector<std::filesystem::path> left;
  bool theirs = false;
};

// Removes what the meeting left: its audio wherever it lies (retention::remove_meeting_audio,
// sparing places other meetings' folders map to) and what a meeting writes into its folder, then
// the folder once empty; only a folder that is the program's (retention::own_folder). A folder with
// another meeting's folder inside it is left whole until that meeting is gone.
Finished finish(database::Connection& c, const Pending& pending, const retention::Roots& roots, const std::filesystem::path& data_dir);

// finish for every mark, each within its meeting's removal step (retention_lock.h; the caller
// holds none), as the start does before anything reads the recordings and the places beside them,
// and delete-everything before its own. Answers how many folders and places are still there.
std::size_t finish_all(database::Connection& c, const retention::Roots& roots, const std::filesystem::path& data_dir);
std::size_t finish_all(database::Pool& pool, const retention::Roots& roots, const std::filesystem::path& data_dir);

}  // namespace brisel_core::settings::meeting_removals
