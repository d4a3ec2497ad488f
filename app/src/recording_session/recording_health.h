// The free space where recordings go, and the language override of the running recording.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/app_handle.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::recording_health {

// The default recordings folder when it exists, else its nearest existing ancestor (the path
// shortened until something exists there or nothing is left to drop).
std::filesystem::path recordings_dir(shell::AppHandle& app);

// Bytes available to an unprivileged user on the file system holding `path` (f_bavail times
// f_frsize, saturating at 2^64 - 1); none when the path holds a NUL byte or statvfs fails. A file
// system that can take no more files (no free inodes) has no room whatever its bytes: 0.
std::optional<std::uint64_t> free_bytes_at(const std::filesystem::path& path);

// Files (inodes) an unprivileged user may still make there; none when it cannot be measured or
// the file system does not count them.
std::optional<std::uint64_t> free_files_at(const std::filesystem::path& path);

// The language a chunk of the current recording is transcribed in: the override when one is set,
// else the application's language preference. Called by the live worker for every chunk.
std::optional<std::string> recording_language();

// Forgets the override; the start does this while no recording runs.
void reset_recording_language();

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::recording_health
