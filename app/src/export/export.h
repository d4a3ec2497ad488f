// The export commands: a meeting staged as a Markdown, PDF or Word file in the application's cache
// folder, staged files copied into the user's Downloads folder without overwriting anything there,
// and the mailto link of a new e-mail message with the meeting's recap. Staged files are temporary:
// every export clears staged folders ten minutes old, the daily sweep those an hour old.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ipc/command_table.h"
#include "shell/app_handle.h"
#include "sync/clock.h"

// `export` is a keyword, hence the underscore.
namespace app_lib::export_ {

// What the commands reach outside the database. Tests register their own as managed state;
// otherwise the system clock and the desktop's Downloads folder (XDG user dirs), or "Downloads" in
// the home folder, made when missing, when the desktop names none.
struct ExportSeams {
  std::shared_ptr<brisel_core::sync::Clock> clock;
  // The Downloads folder; an error when there is none and none can be made.
  std::function<std::expected<std::filesystem::path, std::string>()> downloads_dir;

  static ExportSeams defaults();
};

// The staging folder, "exports" in the application's cache folder; "unknown path" without one.
std::expected<std::filesystem::path, std::string> exports_dir(shell::AppHandle& app);

// Removes staged folders at least `max_age` old (or dated in the future). Never fails.
void clear_old_staged_exports(shell::AppHandle& app, std::chrono::seconds max_age);

// Empties the staging folder, whatever the age of what it holds: after an erasure or a deletion,
// none of the program's temporary copies may keep a removed meeting's words (what was copied into
// Downloads is the user's). Answers how many entries are still there.
std::uint64_t clear_staged_exports(shell::AppHandle& app);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::export_
