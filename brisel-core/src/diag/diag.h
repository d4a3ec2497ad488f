// A small, best-effort log of notable events kept apart from the main log: one line per note,
// appended to a file rotated by size. Notes are dropped until a path is set.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace brisel_core::diag {

// Above this size the file is renamed to its older name (older_file) before the next note.
inline constexpr std::uintmax_t kRotateBytes = 256 * 1024;
inline constexpr std::size_t kDetailChars = 300;

// Sets the log file's path; only the first call has an effect. Returns whether it did.
bool set_path(std::filesystem::path path);

// The path's owner for a scope (a test's): while it lives no path is set, so notes are dropped
// until set_path sets one anew; at its end the path from before it is back.
class PathScope {
 public:
  PathScope();
  ~PathScope();
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  const std::filesystem::path* before_;
};

// The older file beside `path`: its extension replaced by "log.1" ("notes.log" and "notes.txt"
// both give "notes.log.1").
std::filesystem::path older_file(const std::filesystem::path& path);

// Appends one line; never fails and never reports.
void note(std::string_view event, std::string_view detail);

// "<UTC time with milliseconds>Z [<tag>] <detail>\n", the tag reduced to ASCII letters, digits,
// "-" and ".", the detail on one line and cut to 300 characters plus "...".
std::string format_line(std::chrono::system_clock::time_point time, std::string_view event, std::string_view detail);

}  // namespace brisel_core::diag
