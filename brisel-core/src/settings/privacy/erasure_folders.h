// The folder work of an erasure run on each meeting it handles: which folders it may rewrite,
// rename or remove when other meetings name the same folder or one inside it, and the stored paths
// that follow a folder or file it renamed. A held meeting's folder and files are never changed; a
// folder is renamed only together with every path that lies in it.
#pragma once

#include <filesystem>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "settings/privacy/erasure.h"
#include "settings/privacy/files.h"

namespace brisel_core::settings::privacy::erasure {

// The folder of a meeting whose rows were just changed: rewritten (left as it is when a held
// meeting uses it; not renamed when a held meeting lies in it or a path into it cannot follow),
// its new place stored with every meeting folder and cloud job file that lies in it, and its
// pending mark cleared once nothing was left undone (a folder given a new path keeps it until its
// places have followed: finish_places_move). True when the folder lies inside the roots
// and was gone through, the only case in which its Markdown may be written again.
// When a held meeting uses the folder or lies in it, the folder keeps its name and files and the
// meeting's own files go to a new folder of the scrubbed name beside it (copied where the held
// meeting shares them), which its path then names.
struct FolderPass {
  bool inside = false;  // as above
  std::optional<std::filesystem::path> kept;  // the old folder, when it had to stay for another meeting
  bool name_left = false;  // something of this meeting could not lose the name
};
FolderPass rewrite_folder(database::Connection& c, const MeetingRow& meeting, const files::Roots& roots, const Needle& needle,
                          const std::vector<files::RemovedLine>& removed);

// A deleted meeting's folder: removed when no other meeting uses it or lies in it; with only
// meetings inside it, the meeting's own files at its top go (audio, Markdown, JSON, checkpoints)
// and their folders stay; shared with another meeting, it stays whole.
struct DeletedFolder {
  bool gone = false;
  bool name_left = false;  // kept for meetings inside it, a file left at its top still names the person
  bool theirs = false;     // another meeting uses the very folder: it stays whole, as that meeting's
};
DeletedFolder clear_deleted_folder(database::Connection& c, const MeetingRow& meeting, const std::filesystem::path& folder,
                                   const files::Roots& roots, const Needle& needle);

// The places beside a meeting's folder (recording/meeting_places.h: its held and per-source
// audio, named after the folder's path) follow the folder to the path its row names now, when an
// erasure renamed the folder and its mark still says where they are; the mark then goes (or, when
// the folder itself still needs a pass, only its note of the places). Answers the places still
// there under the old name, which keep the mark. Nothing to do without a mark of places.
std::vector<std::filesystem::path> finish_places_move(database::Connection& c, const std::filesystem::path& data_dir,
                                                      std::string_view meeting_id);

// finish_places_move for every meeting whose mark holds places, as the start does before anything
// reads those places (an erasure cut off between a folder's new name and its places' move).
// Answers how many places are still under an old name.
std::size_t finish_pending_moves(database::Pool& pool, const std::filesystem::path& data_dir);

}  // namespace brisel_core::settings::privacy::erasure
