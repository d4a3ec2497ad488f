// Opening the database at start-up, and closing it at exit.
#pragma once

#include <expected>
#include <string>

#include "database/manager.h"
#include "shell/app_handle.h"

namespace app_lib::database::setup {

// It is the first launch exactly when nothing can be read at `<folder>/meeting_minutes.sqlite`
// (links followed); any entry there, an empty file or a folder too, counts as a database.
bool is_first_launch(const std::filesystem::path& folder);

// Sends "first-launch-detected" once, 500 ms after the main page has loaded (500 ms from now
// without a desktop).
void notify_first_launch(shell::AppHandle& app);

// On a first launch (no database file) tells the pages, 500 ms later, with "first-launch-detected"
// and opens nothing; otherwise opens and migrates the database and registers AppState. The error
// text explains why the database could not be opened.
std::expected<void, std::string> initialize_database_on_startup(shell::AppHandle& app);

// Whether this process may repair the database files it opens: only while it holds the data
// folder's lock, since a copy started without it may have another copy beside it with the files
// open.
brisel_core::database::Repair repair_here();

// Opens the database of the application data folder, recovering once from damage (repair_here).
std::expected<std::shared_ptr<brisel_core::database::DatabaseManager>, std::string> new_from_app_handle(shell::AppHandle& app);

// Checkpoints the write-ahead log and closes the pool when a database is open, then stops the
// on-device model helper. Never fails; each failure is logged.
void cleanup_on_exit(shell::AppHandle& app);

}  // namespace app_lib::database::setup
