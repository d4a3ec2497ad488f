// The user's folders as the desktop defines them, for code that works without the application's
// own folders (the engines' fallback model folders).
#pragma once

#include <filesystem>
#include <optional>

namespace app_lib::platform::user_folders {

// $HOME, else the password database's home folder; none when neither is known.
std::optional<std::filesystem::path> home_folder();

// The per-user data folder: $XDG_DATA_HOME when absolute, else <home>/.local/share.
std::optional<std::filesystem::path> user_data_folder();

}  // namespace app_lib::platform::user_folders
