// Opening a folder or file in the desktop's own program for it (the file manager for a folder),
// through xdg-open, without waiting for it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace app_lib::platform::open_path {

// Starts the opener with `path` as its only argument; the error says why it could not start.
std::expected<void, std::string> open_path(const std::filesystem::path& path);

// The program open_path starts, "xdg-open" unless replaced; tests put a recorder here.
void set_opener_program(std::string program);

}  // namespace app_lib::platform::open_path
