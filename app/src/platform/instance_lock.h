// Keeps two copies of the application off one data folder. The session bus hands a second launch
// over to the first only when both share that bus; a second login, `su` or a desktop without a
// bus does not, and two processes would then write the same database and recordings.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace app_lib::platform::instance_lock {

// The lock file in the data folder.
inline constexpr const char* kLockFile = "brisel.lock";

// Takes an advisory lock (flock) on the data folder's lock file for the rest of this process's
// life (creating the folder and the file when missing). True when this process holds it now,
// false when another process does. The lock goes with the process, however it ends; programs
// this one starts do not inherit it. The error says why the lock file cannot be used.
std::expected<bool, std::string> hold(const std::filesystem::path& data_folder);

}  // namespace app_lib::platform::instance_lock
