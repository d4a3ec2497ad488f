// Where the pages may have the back end read and write files by path: inside the recordings
// folders or the application data folder, and nowhere else. A path from a page is resolved
// (links and relative parts) before it is compared, so neither ".." nor a link can lead out.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.h"

namespace app_lib::file_access {

// The recordings roots and the application data folder, each resolved; folders that cannot be
// resolved (not there yet) are left out.
std::vector<std::filesystem::path> allowed_folders(shell::AppHandle& app);

// `text` as a path, resolved, when it lies strictly inside one of `folders` (already resolved).
// Parts that do not exist yet are allowed; ".." parts are refused outright. The error is a
// sentence for the user.
std::expected<std::filesystem::path, std::string> resolve_inside(std::string_view text, const std::vector<std::filesystem::path>& folders);

// Whether `resolved` (as the two functions here answer it) is one of the program's own files in
// the application data folder: the database with its journal files and the older database
// ("meeting_minutes" and anything named after it), the key-value store files (every ".json"
// there), the logs and the models. Pages may write into the data folder, but never over these.
bool is_own_file(shell::AppHandle& app, const std::filesystem::path& resolved);

// As above with the path already made.
std::expected<std::filesystem::path, std::string> resolve_path_inside(const std::filesystem::path& path,
                                                                      const std::vector<std::filesystem::path>& folders);

}  // namespace app_lib::file_access
