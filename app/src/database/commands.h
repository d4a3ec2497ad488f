// The commands the pages use before a database exists: whether this is the first launch, where
// an older installation's database may be, the data folder, and creating a fresh database or
// importing an older one. None of them needs the database.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ipc/command_table.h"
#include "audio/transcription/hardware_detector.h"
#include "shell/app_handle.h"

namespace app_lib::database::commands {

// The answer of check_homebrew_database when a usable file was found: {"exists":true,"size":N}.
struct DatabaseCheckResult {
  bool exists = true;
  std::uint64_t size = 0;
};

void to_json(nlohmann::json& j, const DatabaseCheckResult& r);

// True when nothing can be read at `<data folder>/meeting_minutes.sqlite`.
std::expected<bool, std::string> check_first_launch(shell::AppHandle& app);
// The path of `<data folder>/meeting_minutes.db` when it is a regular file, else null.
std::expected<nlohmann::json, std::string> check_default_legacy_database(shell::AppHandle& app);
// A DatabaseCheckResult when `path` names a regular file of more than 0 bytes, else null.
nlohmann::json check_homebrew_database(std::string path);
// `selected_path` itself when it is a ".db" file, else the database found in that folder or its
// "backend" sub-folder, else null.
nlohmann::json detect_legacy_database(std::string selected_path);
// The file the user picks in the file dialog ("Database Files", *.db), or null.
nlohmann::json select_legacy_database_path(shell::AppHandle& app);
// The application data folder.
std::expected<std::string, std::string> get_database_directory(shell::AppHandle& app);
// Creates the data folder when missing and shows it in the file manager.
std::expected<void, std::string> open_database_folder(shell::AppHandle& app);

// Creates and migrates the database, registers AppState, writes the default model choices and
// sends "database-initialized". Refused while a database is open.
std::expected<void, std::string> initialize_fresh_database(shell::AppHandle& app);
// Copies the older database at `legacy_db_path` in as `meeting_minutes.db` (an older file of
// that name is kept under a dated name), opens it, registers AppState and sends
// "database-initialized". Refused while a database exists.
std::expected<void, std::string> import_and_initialize_database(shell::AppHandle& app, std::string legacy_db_path);

// The transcription engine a fresh database starts with: (provider, model).
std::pair<std::string, std::string> default_transcription_choice(audio::hardware_detector::GpuType gpu);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::database::commands
