// The copies of the database files kept beside them for the user: "meeting_minutes-copy-<stamp>"
// before a start opens files a crash left (the newest three are kept), and
// "meeting_minutes-damaged-<stamp>" of files that failed to open or were found damaged (kept
// until the user removes them). A kept copy is never opened by SQLite: an open could fold its
// write-ahead log into it, and it would no longer be the files as they were found.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brisel_core::database {
struct DatabasePaths;
}

namespace brisel_core::database::kept_copies {

inline constexpr std::string_view kCopyPrefix = "meeting_minutes-copy-";
inline constexpr std::string_view kDamagedPrefix = "meeting_minutes-damaged-";

// What a file held: its size and the SHA-256 digest of its bytes.
struct Mark {
  std::uintmax_t size = 0;
  std::string digest;
  bool operator==(const Mark&) const = default;
};

// The mark of a plain file, or nothing when it is missing, not a plain file or unreadable.
std::optional<Mark> mark_of(const std::filesystem::path& file);

// A copy folder and what each of its files held when the files were found, by file name.
struct KeptCopy {
  std::filesystem::path folder;
  std::map<std::string, Mark> found;

  // Whether the copy holds `name` (a file name of the database's) byte for byte as it was found.
  bool holds_as_found(const std::string& name) const;
};

// Copies the database and whichever companion files exist, byte for byte and flushed to the
// disk, into a new folder `prefix` + stamp beside them, with a note of which library they are. A copy that cannot be finished is
// removed. Routine copies are pruned to the newest three; damaged copies are never pruned.
std::expected<KeptCopy, std::error_code> make(const DatabasePaths& paths, std::string_view prefix);

// The damaged copy that already holds the database file and its log, as they are now, byte for
// byte (the log's index is rebuilt by every open and is not compared); nothing when none does.
std::optional<KeptCopy> holding_these_files(const DatabasePaths& paths);

// The damaged copy kept earlier of this very library (the same database file, in use since), the
// newest when there are several; nothing when none was. A library found damaged run after run
// keeps this one copy rather than a new one each time.
std::optional<KeptCopy> of_this_library(const DatabasePaths& paths);

// A routine copy made before an open becomes the damaged files' copy when the open then fails.
void mark_damaged(KeptCopy& copy);

// The stamp of a copy folder ("" for any other entry), by which copies are ordered.
std::string stamp_of(const std::filesystem::path& entry);

}  // namespace brisel_core::database::kept_copies
