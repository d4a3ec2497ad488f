// Files of a meeting folder that other programs and later runs read: written whole to a
// temporary file in the same folder and renamed into place, so that a reader, or a recovery after
// a crash, finds either the old or the new file and never a part of one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brisel_core::recording::atomic_file {

// Writes `text` to `path` (replacing it) and flushes it to the disk. The error is the system's
// reason; a failed write removes the file.
std::expected<void, std::string> write_synced(const std::filesystem::path& path, std::string_view text);

// Writes `text` to `temporary` (replacing it), flushes it to the disk and renames it onto `file`.
// Both must lie in one folder. The error is the system's reason; a failed write removes the
// temporary file.
std::expected<void, std::string> write_via(const std::filesystem::path& file, const std::filesystem::path& temporary,
                                           std::string_view text);

// A temporary name beside `file` that no other writer uses: "." + its name + "." + 16 random
// hexadecimal digits + ".tmp".
std::filesystem::path unique_temporary_for(const std::filesystem::path& file);

}  // namespace brisel_core::recording::atomic_file
