// Opening a folder or file in the desktop's own program for it (the file manager for a folder),
// through GIO's default handler for its type, without waiting for that program. Unlike a helper
// such as xdg-open, whose failure would come only as its exit status, GIO says at once when no
// program handles the type or the one it names cannot start.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace app_lib::platform::open_path {

// Launches the handler with `path`; the error is GIO's reason (for "Failed to open folder: {}"),
// or, where no program handles it (no file manager, say), what is missing and where `path` is.
std::expected<void, std::string> open_path(const std::filesystem::path& path);

// Launches the desktop's handler for the address's scheme (the browser for https:, the mail
// program for mailto:) with `uri`; the error is GIO's reason, for instance when no program
// handles the scheme.
std::expected<void, std::string> open_uri(const std::string& uri);

// Tests name a program to start with the path as its only argument instead of the desktop's
// handler (the error is then the system's reason it could not start); none: the handler again.
void set_opener_program(std::optional<std::string> program);

}  // namespace app_lib::platform::open_path
