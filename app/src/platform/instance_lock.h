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
// life (creating the folder and the file when missing; a folder, link or pipe of that name is set
// aside and the file made afresh). True when this process holds it now, false when another
// process does. The lock goes with the process, however it ends; programs this one starts do not
// inherit it. The error says why the lock cannot be held (a file system without locks, say):
// then nothing keeps a second copy off the folder.
std::expected<bool, std::string> hold(const std::filesystem::path& data_folder);

// The user chose to run although the lock could not be held: another copy may be using the data
// folder, so what may be its recording in progress is left alone (see running_without_lock).
void run_without_lock();
bool running_without_lock();

// For a test: runs without the lock for its own scope, as run_without_lock, then as before.
class WithoutLockScope {
 public:
  WithoutLockScope();
  ~WithoutLockScope();
  WithoutLockScope(const WithoutLockScope&) = delete;
  WithoutLockScope& operator=(const WithoutLockScope&) = delete;

 private:
  bool before_;
};

}  // namespace app_lib::platform::instance_lock
