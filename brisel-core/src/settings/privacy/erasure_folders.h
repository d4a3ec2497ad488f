// The folder work of an erasure run on each meeting it handles: which folders it may rewrite,
// rename or remove when other meetings name the same folder or one inside it, and the stored paths
// that follow a folder or file it renamed. A held meeting's folder and files are never changed; a
// folder is renamed only together with every path that lies in it.
#pragma once

#include <filesystem>
#include <vector>

#include "database/pool.h"
#include "settings/privacy/erasure.h"
#include "settings/privacy/files.h"

namespace brisel_core::settings::privacy::erasure {

// The folder of a meeting whose rows were just changed: rewritten (left as it is when a held
// meeting uses it; not renamed when a held meeting lies in it or a path into it cannot follow),
// its new place stored with every meeting folder and cloud job file that lies in it, and its
// pending mark cleared once nothing was left undone. True when the folder lies inside the roots
// and was gone through, the only case in which its Markdown may be written again.
bool rewrite_folder(database::Connection& c, const MeetingRow& meeting, const files::Roots& roots, const Needle& needle,
                    const std::vector<files::RemovedLine>& removed);

// Whether a deleted meeting's folder may go: not while another meeting uses it or lies in it
// (then it is left, and the log says which meeting keeps it).
bool folder_free(database::Connection& c, const MeetingRow& meeting, const std::filesystem::path& folder);

}  // namespace brisel_core::settings::privacy::erasure
