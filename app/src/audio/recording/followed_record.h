// Where each live recording's folder is now, kept on disk so that it outlives the process: a
// recording whose folder the user renamed or moved (into another folder of the home, say) and
// whose program was then killed leaves its checkpoints where the folder went, while the pages'
// copy of it names the folder's first name. The next start reads this record (recording_places
// carry_over) and finds the folder by any name it had.
//
// One small file in the data folder, rewritten whole (atomic_file.h) whenever a recording's folder
// is followed to a new place, and an entry dropped once a meeting's row names the folder. The
// paths may name a person (a folder is named after the meeting's title): an erasure drops the
// entries that name them, delete-everything removes the file, the single delete drops the
// meeting's entry (privacy/after_removal.h).
//
// Thread safety: every function may be called from any thread of the process.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::audio::followed_record {

inline constexpr const char* kFileName = "followed-folders.json";

// How long an entry whose folder is absent at each start (its disk unmounted) is kept after it was
// last seen: long enough for a disk taken on a trip, and no record naming a meeting for ever.
inline constexpr std::chrono::hours kAwayFor{24 * 90};

struct Entry {
  std::string id;                              // the recording's, unique across runs
  std::vector<std::filesystem::path> names;    // every name the folder had (canonical), oldest first
  std::filesystem::path folder;                // where it was last seen
  // When it was last stored; none in a record written before it was kept (put stores the time).
  std::optional<std::chrono::system_clock::time_point> seen = std::nullopt;
};

// The record's entries; none when there is no record or it cannot be read.
std::vector<Entry> read(const std::filesystem::path& data_dir);

// Stores `entry` in place of the one of its id (or beside the others). Earlier names that cannot
// be stored as text (text::path_to_text) are left out: no page can name them. A folder that cannot
// be is refused, never stored lossy. Why the record does not hold it (the disk refused the write,
// or the folder's name: the caller tries again later).
std::expected<void, std::string> put(const std::filesystem::path& data_dir, const Entry& entry);
// As `put` for each of `entries`, in one write of the file: a start that stores many (a recordings
// folder restored from a backup) rewrites the record once, not once per entry. An entry whose
// folder cannot be named is left out; the error names the first left out or the write's failure.
std::expected<void, std::string> put_all(const std::filesystem::path& data_dir, const std::vector<Entry>& entries);

// Drops every entry `which` picks; the file goes once no entry is left. How many were dropped; an
// error only when what was dropped may still be on disk. A full disk does not keep a dropped
// entry there: the rest are written over the old file, or the file goes whole. Temporary files
// of writes a kill cut off go too.
std::expected<std::size_t, std::string> drop(const std::filesystem::path& data_dir, const std::function<bool(const Entry&)>& which);

// Whether the entry names `folder` (compared as written, and canonical) as its folder or one of
// its names.
bool names(const Entry& entry, const std::filesystem::path& folder);
// Whether any of `entries` but the recording `except`'s names `folder` (as `names`, the folder's
// spellings worked out once for all of them).
bool named_by_another(const std::vector<Entry>& entries, const std::filesystem::path& folder, const std::string& except);

}  // namespace app_lib::audio::followed_record
