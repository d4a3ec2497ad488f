#include "database/commands.h"

#include "database/date_time.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "database/manager.h"
#include "database/repositories/setting.h"
#include "database/setup.h"
#include "log/log.h"
#include "platform/open_path.h"
#include "shell/desktop.h"
#include "database/state.h"
#include "summary/summary_engine/commands.h"
#include "text/path_text.h"
#include "text/unicode.h"

namespace app_lib::database::commands {
namespace fs = std::filesystem;
namespace {

constexpr auto kTarget = "app_lib::database::commands";
// Target for the messages about copying the legacy file, keeping a replaced one or opening it in
// place; the rest logs under the target above.
constexpr auto kManagerTarget = "app_lib::database::manager";

using brisel_core::database::DatabaseManager;
using brisel_core::database::DatabasePaths;
using brisel_core::database::repositories::setting::SettingsRepository;

// Paths go to the pages as text; bytes that are not UTF-8 become U+FFFD.
// For the log only: a page never gets a lossy path back (answered_path).
std::string path_text(const fs::path& p) { return brisel_core::text::replace_invalid_utf8(p.string()); }

// A path a page is handed to send back later: its exact text, or nothing (said in the log) when
// it cannot be named as text, rather than a lossy one that names no file.
nlohmann::json answered_path(const fs::path& p) {
  auto text = brisel_core::text::path_to_text(p);
  if (text) return std::move(*text);
  brisel_core::log::warn(kTarget, "The path {} is not handed to the page: {}", path_text(p), text.error());
  return nullptr;
}

// The file-system metadata of `path` (links followed) can be read.
bool readable(const fs::path& path) {
  // A successful stat shows only that the path exists and can be reached; a file whose contents
  // may not be read still passes, and a dangling link does not.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool regular_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool directory(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A page's text as a path; nothing when it could not name the file it seems to (a NUL byte
// would cut the name short).
std::optional<fs::path> page_path(const std::string& text) {
  // An empty path is refused along with an unconvertible one, so callers hold either a non-empty
  // path or nothing.
  auto path = brisel_core::text::path_from_text(text);
  if (!path || path->empty()) return std::nullopt;
  return *path;
}

// The first-launch commands run one at a time: each checks that no database is open, and a
// failed one removes what it made, which must not be what another is making.
std::mutex& first_launch_mutex() {
  // Both set-up commands must take this lock before they look at the application state, and keep
  // it until the database is registered or the attempt is cleaned up.
  static std::mutex mutex;
  return mutex;
}

// The database's files in the data folder before a first-launch command ran, so that a failed
// command can remove what it made and the next start is a first launch again.
class MadeByThisCommand {
 public:
  // Takes the snapshot, so it must be constructed before the attempt writes anything to the
  // folder.
  explicit MadeByThisCommand(fs::path folder) : folder_(std::move(folder)) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder_, ec)) {
      if (ours(entry.path())) before_.insert(entry.path().filename());
    }
  }

  // Removes every database file (companions, partial copies and damage backups included) that
  // was not there before.
  void remove() const {
    std::error_code ec;
    // Names are collected first and removed afterwards, so the folder does not change while it is
    // being listed.
    std::vector<fs::path> made;
    for (const auto& entry : fs::directory_iterator(folder_, ec)) {
      if (ours(entry.path()) && !before_.contains(entry.path().filename())) made.push_back(entry.path());
    }
    for (const auto& path : made) {
      fs::remove_all(path, ec);
      if (ec) brisel_core::log::warn(kTarget, "Could not remove {} after the failed attempt: {}", path_text(path), ec.message());
      else brisel_core::log::info(kTarget, "Removed {}, left by the failed attempt", path_text(path));
    }
  }

 private:
  // The shared prefix takes in the .db and .sqlite files, companions such as
  // "meeting_minutes.sqlite-wal" and the "meeting_minutes.replaced-" files. Other content of the
  // data folder is left alone.
  static bool ours(const fs::path& path) { return path.filename().string().starts_with("meeting_minutes"); }
  fs::path folder_;
  std::set<fs::path> before_;
};

// An older `meeting_minutes.db` that an import would replace, moved aside with its companions
// under a dated name; put back when the import fails.
class SetAside {
 public:
  // Renames inside one folder, so no data is copied. On failure it has already tried to put back
  // what it moved, and the caller has nothing to undo. With no legacy file present it succeeds
  // without moving anything.
  std::expected<void, std::string> move(const fs::path& legacy) {
    const std::string stamp = brisel_core::database::utc_file_stamp();
    fs::path aside = legacy.parent_path() / ("meeting_minutes.replaced-" + stamp + ".db");
    // A rename would silently replace an existing file, so a taken name gets a number: after the
    // plain stamp come "-2", "-3" and so on.
    for (int n = 2; readable(aside); ++n) aside = legacy.parent_path() / ("meeting_minutes.replaced-" + stamp + "-" + std::to_string(n) + ".db");
    // The companions must travel with their database: an old write-ahead log or journal left
    // behind would be taken by SQLite as belonging to the file copied in under the same name.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const fs::path from = legacy.string() + suffix;
      if (!readable(from)) continue;
      const fs::path to = aside.string() + suffix;
      std::error_code ec;
      fs::rename(from, to, ec);
      if (ec) {
        put_back();
        return std::unexpected("could not set the existing " + path_text(from) + " aside: " + ec.message());
      }
      // Recorded only after the rename succeeded, so putting back touches only files that were
      // really moved.
      moved_.emplace_back(from, to);
    }
    if (!moved_.empty()) brisel_core::log::info(kManagerTarget, "Kept the existing legacy database as {}", path_text(aside));
    return {};
  }

  // Removes what took the old files' place and renames them back.
  void put_back() {
    std::error_code ec;
    for (const auto& [original, aside] : moved_) {
      // The failed import may have left a new file under the old name. A missing one is no error,
      // and the rename sets ec afresh, so only the rename's result is reported.
      fs::remove(original, ec);
      fs::rename(aside, original, ec);
      if (ec) brisel_core::log::warn(kTarget, "Could not put {} back: {}", path_text(original), ec.message());
    }
    moved_.clear();
  }

 private:
  std::vector<std::pair<fs::path, fs::path>> moved_;
};

// The import proper: the older file copied in as `meeting_minutes.db`, then the open, which takes
// it over as `meeting_minutes.sqlite` and brings it forward. The error is the text for the pages.
std::expected<std::shared_ptr<DatabaseManager>, std::string> import_legacy_database(const fs::path& folder, const std::string& source_text) {
  auto io = [](const std::string& text) { return std::unexpected(brisel_core::database::DbError::io(text).display()); };
  std::error_code ec;
  if (!readable(folder)) {
    fs::create_directories(folder, ec);
    if (ec) return io(ec.message());
  }
  const DatabasePaths paths(folder);
  if (readable(paths.database)) {
    // The open would use that file and quietly leave the imported one unused.
    return std::unexpected("a database already exists at " + path_text(paths.database));
  }
  const auto source = page_path(source_text);
  if (!source) return io("the path is not a usable file name");
  struct stat st{};
  if (::stat(source->c_str(), &st) != 0) return io(std::error_code(errno, std::generic_category()).message());
  if (!S_ISREG(st.st_mode)) return io("the source path is not a regular file");

  MadeByThisCommand made(folder);
  SetAside aside;
  // The default legacy file is the destination itself: it is opened where it is.
  const bool in_place = readable(paths.legacy) && fs::equivalent(*source, paths.legacy, ec);
  if (in_place) {
    brisel_core::log::info(kManagerTarget, "The legacy database is already at {}; opening it in place", path_text(paths.legacy));
  } else {
    brisel_core::log::info(kManagerTarget, "Copying legacy database from {} to {}", path_text(*source), path_text(paths.legacy));
    if (auto moved = aside.move(paths.legacy); !moved) return io(moved.error());
    if (auto copied = DatabaseManager::copy_database(*source, paths.legacy); !copied) {
      aside.put_back();
      made.remove();
      return std::unexpected(copied.error().display());
    }
  }
  auto manager = DatabaseManager::open_in_folder(folder, {}, nullptr, setup::repair_here());
  if (!manager) {
    aside.put_back();
    made.remove();
    return std::unexpected(manager.error().display());
  }
  return *manager;
}

// Registers the open database; the commands hold the first-launch lock, so none is there yet.
void register_app_state(shell::AppHandle& app, std::shared_ptr<DatabaseManager> manager) {
  if (auto managed = app.state().manage(std::make_shared<state::AppState>(state::AppState{std::move(manager)})); !managed) {
    brisel_core::log::error(kTarget, "Could not register the database: {}", managed.error());
  }
}

}  // namespace

// Found by the JSON library through the record's namespace.
void to_json(nlohmann::json& j, const DatabaseCheckResult& r) { j = nlohmann::json{{"exists", r.exists}, {"size", r.size}}; }

// Gives the provider first, then its model. Metal is the one GPU type with its own pair; whatever
// else detection reports falls to the second.
std::pair<std::string, std::string> default_transcription_choice(audio::hardware_detector::GpuType gpu) {
  if (gpu == audio::hardware_detector::GpuType::Metal) return {"localWhisper", "large-v3-turbo"};
  return {"parakeet", "parakeet-tdt-0.6b-v3-int8"};
}

std::expected<bool, std::string> check_first_launch(shell::AppHandle& app) {
  auto folder = app.app_data_dir();
  if (!folder) return std::unexpected(std::string("failed to get app data dir"));
  return setup::is_first_launch(*folder);
}

std::expected<nlohmann::json, std::string> check_default_legacy_database(shell::AppHandle& app) {
  auto folder = app.app_data_dir();
  if (!folder) return std::unexpected("Failed to get app data dir: " + folder.error());
  const fs::path legacy = DatabasePaths(*folder).legacy;
  brisel_core::log::info(kTarget, "Checking for default legacy database at: {}", nlohmann::json(path_text(legacy)).dump());
  if (regular_file(legacy)) {
    brisel_core::log::info(kTarget, "Found default legacy database: {}", path_text(legacy));
    return answered_path(legacy);
  }
  brisel_core::log::info(kTarget, "No default legacy database found");
  return nullptr;
}

// The path must name a regular file whose size can be read and is above zero. Each miss gives
// null, so a returned record has exists true and a size of at least 1.
nlohmann::json check_homebrew_database(std::string path_arg) {
  brisel_core::log::info(kTarget, "Checking for Homebrew database at: {}", path_arg);
  const auto path = page_path(path_arg);
  if (!path || !regular_file(*path)) {
    brisel_core::log::info(kTarget, "No database found at Homebrew location");
    return nullptr;
  }
  std::error_code ec;
  const auto size = fs::file_size(*path, ec);
  if (ec) {
    brisel_core::log::error(kTarget, "Failed to read database metadata: {}", ec.message());
    return nullptr;
  }
  brisel_core::log::info(kTarget, "Found Homebrew database: {} ({} bytes)", path_arg, size);
  if (size == 0) {
    brisel_core::log::info(kTarget, "Database file exists but is empty");
    return nullptr;
  }
  // Converted by to_json above: a file of 4096 bytes becomes an object with "exists" true and
  // "size" 4096.
  return DatabaseCheckResult{true, static_cast<std::uint64_t>(size)};
}

nlohmann::json detect_legacy_database(std::string selected) {
  brisel_core::log::info(kTarget, "Detecting legacy database from path: {}", selected);
  const auto path = page_path(selected);
  if (path && regular_file(*path) && path->extension() == ".db") {
    brisel_core::log::info(kTarget, "Direct .db file selected: {}", selected);
    return selected;
  }
  if (path && directory(*path)) {
    if (const fs::path direct = *path / "meeting_minutes.db"; regular_file(direct)) {
      brisel_core::log::info(kTarget, "Found database in selected directory: {}", path_text(direct));
      return answered_path(direct);
    }
    if (const fs::path backend = *path / "backend" / "meeting_minutes.db"; regular_file(backend)) {
      brisel_core::log::info(kTarget, "Found database in backend subdirectory: {}", path_text(backend));
      return answered_path(backend);
    }
  }
  brisel_core::log::info(kTarget, "No legacy database found at path: {}", selected);
  return nullptr;
}

nlohmann::json select_legacy_database_path(shell::AppHandle& app) {
  brisel_core::log::info(kTarget, "Opening dialog to select legacy database location");
  const auto chosen = app.desktop()->pick_file("Choose the earlier database", "Database Files", {"db"});
  if (!chosen) {
    brisel_core::log::info(kTarget, "User cancelled file selection");
    return nullptr;
  }
  brisel_core::log::info(kTarget, "User selected path: {}", path_text(*chosen));
  return answered_path(*chosen);
}

std::expected<std::string, std::string> get_database_directory(shell::AppHandle& app) {
  auto folder = app.app_data_dir();
  if (!folder) return std::unexpected("Failed to get app data dir: " + folder.error());
  auto text = brisel_core::text::path_to_text(*folder);
  if (!text) return std::unexpected("The data folder cannot be named: " + text.error());
  return std::move(*text);
}

std::expected<void, std::string> open_database_folder(shell::AppHandle& app) {
  auto folder = app.app_data_dir();
  if (!folder) return std::unexpected("Failed to get app data dir: " + folder.error());
  // Before the first database is made the folder may not exist yet, and there would be nothing to
  // open.
  if (!readable(*folder)) {
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return std::unexpected("Failed to create directory: " + ec.message());
  }
  if (auto opened = platform::open_path::open_path(*folder); !opened) return std::unexpected("Failed to open folder: " + opened.error());
  brisel_core::log::info(kTarget, "Opened database folder: {}", path_text(*folder));
  return {};
}

std::expected<void, std::string> initialize_fresh_database(shell::AppHandle& app) {
  brisel_core::log::info(kTarget, "Initializing fresh database");
  // Held from the check for an open database through the registration, so two calls cannot both
  // find none; the second waits and is then refused.
  std::lock_guard lock(first_launch_mutex());
  if (app.state().get<state::AppState>()) {
    // Going on would reset the stored model choices of the database in use.
    const std::string why = "a database is already open; its settings were left as they are";
    brisel_core::log::error(kTarget, "Failed to initialize fresh database: {}", why);
    return std::unexpected("Failed to initialize database: " + why);
  }
  auto folder = app.app_data_dir();
  if (!folder) return std::unexpected(std::string("Failed to initialize database: failed to get app data dir"));
  std::error_code ec;
  if (!readable(*folder)) fs::create_directories(*folder, ec);  // the open reports what this could not do
  // Made after the folder exists and before the open, so that what the open adds can be told apart
  // from older files.
  MadeByThisCommand made(*folder);
  auto manager = setup::new_from_app_handle(app);
  if (!manager) {
    brisel_core::log::error(kTarget, "Failed to initialize fresh database: {}", manager.error());
    made.remove();
    return std::unexpected("Failed to initialize database: " + manager.error());
  }
  auto pool = (*manager)->pool();
  register_app_state(app, *manager);

  const std::string model = summary::summary_engine::commands::get_recommended_summary_model_for_current_system();
  // From here on failures are logged but not returned: the database is already open and
  // registered, so the command still succeeds without that default.
  if (auto written = SettingsRepository::save_model_config(*pool, "builtin-ai", model, "large-v3", std::nullopt); !written) {
    brisel_core::log::error(kTarget, "Failed to set default summary model config: {}", written.error().display());
  }
  const auto [provider, transcription_model] = default_transcription_choice(audio::hardware_detector::HardwareProfile::detect().gpu_type);
  if (auto written = SettingsRepository::save_transcript_config(*pool, provider, transcription_model); !written) {
    brisel_core::log::error(kTarget, "Failed to set default transcription model config: {}", written.error().display());
  }
  brisel_core::log::info(kTarget, "Fresh database initialized successfully with default models");
  // Sent after the registration and the default writes, so a page that reacts to it does not
  // arrive before either was attempted.
  app.emit("database-initialized", nullptr);
  return {};
}

// Shares the lock, the refusal and the event with the fresh start but writes no default models, so
// choices stored in the imported database are not overwritten here.
std::expected<void, std::string> import_and_initialize_database(shell::AppHandle& app, std::string legacy_db_path) {
  brisel_core::log::info(kTarget, "Starting import of legacy database from: {}", legacy_db_path);
  std::lock_guard lock(first_launch_mutex());
  // The failures leave through this helper, so each is logged and reaches the page with one
  // prefix, as in "Failed to import database: failed to get app data dir".
  auto fail = [](const std::string& why) -> std::expected<void, std::string> {
    brisel_core::log::error(kTarget, "Failed to import legacy database: {}", why);
    return std::unexpected("Failed to import database: " + why);
  };
  if (app.state().get<state::AppState>()) return fail("a database is already open; nothing was copied");
  auto folder = app.app_data_dir();
  if (!folder) return fail("failed to get app data dir");
  auto manager = import_legacy_database(*folder, legacy_db_path);
  if (!manager) return fail(manager.error());
  register_app_state(app, *manager);
  brisel_core::log::info(kTarget, "Legacy database imported and initialized successfully");
  app.emit("database-initialized", nullptr);
  return {};
}

// The text after a handler is the argument's name on the page side, which may differ from the
// parameter: "selectedPath" fills selected. Renaming one here changes what pages must send.
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("check_first_launch", Mode::Async, Area::Persistence, check_first_launch));
  table.add(ipc::command("check_default_legacy_database", Mode::Async, Area::Persistence, check_default_legacy_database));
  table.add(ipc::command("check_homebrew_database", Mode::Async, Area::Persistence, check_homebrew_database, "path"));
  table.add(ipc::command("detect_legacy_database", Mode::Async, Area::Persistence, detect_legacy_database, "selectedPath"));
  table.add(ipc::command("select_legacy_database_path", Mode::Async, Area::Persistence, select_legacy_database_path));
  table.add(ipc::command("get_database_directory", Mode::Async, Area::Persistence, get_database_directory));
  table.add(ipc::command("open_database_folder", Mode::Async, Area::Persistence, open_database_folder));
  table.add(ipc::command("initialize_fresh_database", Mode::Async, Area::Persistence, initialize_fresh_database));
  table.add(ipc::command("import_and_initialize_database", Mode::Async, Area::Persistence, import_and_initialize_database, "legacyDbPath"));
}

}  // namespace app_lib::database::commands
