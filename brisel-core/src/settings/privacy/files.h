// Making a meeting folder agree with the database after an erasure: the erased lines taken out of
// its JSON files, the name replaced in its Markdown and JSON files and in the names of its files
// and of the folder itself; or the whole folder removed with its meeting. Only the program's own
// folders are touched (retention::own_folder); one left alone that still names the person makes
// the rewrite incomplete. Nothing here fails its caller: what goes wrong is logged as a
// warning and shows in the result. Logged paths have the name scrubbed out of them.
#pragma once

#include "recording/meeting_places.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/privacy/matching.h"
#include "settings/retention.h"

namespace brisel_core::settings::privacy::files {

using matching::Needle;
using retention::Roots;

inline constexpr std::string_view kFilesTarget = "brisel_core::settings::privacy::files";

// One transcript line the erasure deleted from the database, as its files may still hold it.
struct RemovedLine {
  std::string text;                       // as stored
  std::optional<double> audio_start_time;  // seconds from the start of the recording
};

struct RewriteResult {
  // Set when the folder got its scrubbed name here, or was found under it.
  std::optional<std::filesystem::path> new_location;
  // The files directly in the folder that got their scrubbed name: (old name, new name).
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> renamed_files;
  std::uint64_t files_rewritten = 0;
  // The folder was found and is the program's (retention::own_folder): the only case in which
  // anything else may write into it afterwards.
  bool inside = false;
  // False when something that should have changed could not be (an unlistable folder, an
  // unreadable file, a failed write or rename): the name may still be in the folder.
  bool complete = true;
};

// Takes the removed lines and the name out of the folder's files, file names and, unless
// `rename_folder` is false (another meeting's path depends on it), its own name.
// `taken` names the folder names another meeting's row names (its folder away): the folder's new
// name passes over them.
RewriteResult rewrite_session_folder(const std::filesystem::path& folder, const Roots& roots, const Needle& needle,
                                     const std::vector<RemovedLine>& removed, bool rename_folder = true,
                                     const recording::meeting_places::FolderTaken& taken = {});

// Removes the folder with everything in it; true when it is gone afterwards (also when it was
// missing), false when it is still there (outside the roots, or the removal failed). The needle
// only keeps the name out of the log.
bool delete_session_folder(const std::filesystem::path& folder, const Roots& roots, const Needle& needle);

// Whether the folder, wherever it lies, still names the person: in its own name, a file's name,
// or the text of a Markdown or JSON file directly in it (its own name only when `own_name`).
// Reads only.
bool folder_names(const std::filesystem::path& folder, const Needle& needle, bool own_name = true);

// What scrub_log_folder did: the files rewritten, and what could not be done (its texts hold no
// mention of the name).
struct LogScrub {
  std::uint64_t files_rewritten = 0;
  std::vector<std::string> failures;
};

// Takes the name out of every file directly in the log folder, line by line, each file that held
// it written anew through a hidden temporary file and one rename. Logs nothing, since it runs
// while the log files are closed: the caller logs the failures.
LogScrub scrub_log_folder(const std::filesystem::path& folder, const Needle& needle);

// Drops, at any depth, the array elements that are removed lines; returns how many.
std::uint64_t remove_lines(nlohmann::json& value, const std::vector<RemovedLine>& removed);

// Whether `value` is an object whose "text" (trimmed, exact case) is a removed line's text, with
// start times less than 0.05 s apart when both have one.
bool is_removed(const nlohmann::json& value, const std::vector<RemovedLine>& removed);

// `name` beside `path` (in its parent, "." without one), or "<name> 2", "<name> 3" ... when
// something exists there (links followed), or `taken` says the name is another meeting's.
std::filesystem::path unique_sibling(const std::filesystem::path& path, std::string_view name,
                                     const recording::meeting_places::FolderTaken& taken = {});

}  // namespace brisel_core::settings::privacy::files
