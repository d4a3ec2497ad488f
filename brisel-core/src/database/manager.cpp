#include "database/manager.h"

#include "database/date_time.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>
#include <cstdio>

#include "database/integrity_check.h"
#include "database/migrations.h"
#include "database/migrator.h"
#include "log/log.h"
#include "recording/atomic_file.h"
#include "text/unicode.h"

namespace brisel_core::database {
namespace fs = std::filesystem;
namespace {

constexpr auto kManagerTarget = "app_lib::database::manager";

DbError io_error(const std::error_code& ec) { return DbError::io(ec.message()); }

// A copy that failed: the system's words, and whether the disk or the file size was the cause.
void note_copy_failure(OpenReport& report, const std::error_code& ec) {
  report.copy_error = ec.message();
  report.copy_short_of_room = ec == std::errc::no_space_on_device || ec == std::errc::file_too_large;
}

// Paths become text for SQLite; invalid UTF-8 is replaced rather than refused.
std::string path_text(const fs::path& p) { return text::replace_invalid_utf8(p.string()); }

DbResult<void> ensure_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(folder, ec)) return {};
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

DbResult<void> create_empty_database(const fs::path& path) {
  auto connection = Connection::open(path_text(path), OpenOptions{.create = true, .foreign_keys = false});
  if (!connection) return std::unexpected(connection.error());
  // The journal mode is stored in the file, so every later connection runs in WAL mode.
  if (auto wal = (*connection)->execute_script("PRAGMA journal_mode = WAL"); !wal) return std::unexpected(wal.error());
  return {};
}

bool is_damage(const DbError& e) {
  const std::string text = e.display();
  return text.find("malformed") != std::string::npos || text.find("corrupt") != std::string::npos;
}

constexpr std::string_view kCopyPrefix = "meeting_minutes-copy-";
constexpr std::string_view kDamagedPrefix = "meeting_minutes-damaged-";
constexpr std::size_t kCopiesKept = 3;

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

// The stamp of a copy folder ("" for any other entry), by which copies are ordered.
std::string copy_stamp(const fs::path& entry) {
  const std::string name = entry.filename().string();
  for (auto prefix : {kCopyPrefix, kDamagedPrefix}) {
    if (name.starts_with(prefix)) return name.substr(prefix.size());
  }
  return {};
}

// Only the newest copies stay: each start after a crash makes one, and the disk must not fill
// with them.
void prune_copies(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> copies;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::string stamp = copy_stamp(it->path()); !stamp.empty() && it->is_directory(ec)) copies.emplace_back(stamp, it->path());
  }
  if (copies.size() <= kCopiesKept) return;
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kCopiesKept; i < copies.size(); ++i) {
    fs::remove_all(copies[i].second, ec);
    if (ec) log::warn(kManagerTarget, "Could not remove the old database copy {}: {}", copies[i].second.string(), ec.message());
    else log::info(kManagerTarget, "Removed the old database copy {}", copies[i].second.string());
  }
}

// Copies the database and whichever companion files exist, byte for byte, into a new dated
// folder beside them. A copy that cannot be finished is removed: half a copy saves nothing and
// takes room a full disk does not have.
std::expected<fs::path, std::error_code> copy_files_aside(const DatabasePaths& paths, std::string_view prefix) {
  const std::string stem = std::string(prefix) + utc_file_stamp();
  fs::path folder = paths.folder / stem;
  for (int n = 2; fs::exists(folder); ++n) folder = paths.folder / (stem + "-" + std::to_string(n));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  for (const auto& file : {paths.database, paths.wal, paths.shm}) {
    if (!is_plain_file(file)) continue;
    fs::copy_file(file, folder / file.filename(), fs::copy_options::overwrite_existing, ec);
    // On the disk before anything of the originals may change.
    if (!ec) {
      if (auto flushed = recording::atomic_file::flush_in_place(folder / file.filename()); !flushed) ec = flushed.error();
    }
    if (!ec) {
      if (auto flushed = recording::atomic_file::flush_folder(paths.folder); !flushed) ec = flushed.error();
    }
    if (ec) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      return std::unexpected(ec);
    }
  }
  prune_copies(paths.folder);
  return folder;
}

// A copy made before the open becomes the damaged files' copy when the open then fails.
fs::path mark_damaged(const fs::path& copy) {
  const std::string name = copy.filename().string();
  if (!name.starts_with(kCopyPrefix)) return copy;
  const fs::path renamed = copy.parent_path() / (std::string(kDamagedPrefix) + name.substr(kCopyPrefix.size()));
  std::error_code ec;
  return recording::atomic_file::put_in_place(copy, renamed) ? renamed : copy;
}

// Copies every table's rows from `source` into the empty `target`, then builds the indexes,
// triggers and views afresh. Rows are read row by row (the WHERE clause keeps SQLite from copying
// index pages wholesale), so a damaged index or free page in the source is left behind.
DbResult<void> copy_rows(Connection& target, const fs::path& source) {
  auto attached = target.execute("ATTACH DATABASE ? AS damaged", {path_text(source)});
  if (!attached) return std::unexpected(attached.error());
  struct Item {
    std::string type, name, sql;
  };
  auto items = target.fetch_all<Item>(
      "SELECT type, name, sql FROM damaged.sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
      "ORDER BY CASE type WHEN 'table' THEN 0 WHEN 'index' THEN 1 ELSE 2 END, rowid",
      {}, [](const Row& r) -> DbResult<Item> {
        Item item{r.text("type").value_or(""), r.text("name").value_or(""), r.text("sql").value_or("")};
        return item;
      });
  if (!items) return std::unexpected(items.error());
  return target.transaction([&](Connection& tx) -> DbResult<void> {
    for (const auto& item : *items) {
      if (auto made = tx.execute_script(item.sql); !made) return made;
      if (item.type != "table") continue;
      std::string quoted = "\"";
      for (char c : item.name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      quoted += "\"";
      auto copied = tx.execute_script("INSERT INTO main." + quoted + " SELECT * FROM damaged." + quoted + " WHERE 1");
      if (!copied) return copied;
    }
    // AUTOINCREMENT counters, so that ids are not handed out twice.
    auto has_sequence = tx.fetch_optional<std::string>("SELECT name FROM damaged.sqlite_master WHERE name = 'sqlite_sequence'", {},
                                                       [](const Row& r) { return r.text("name"); });
    if (!has_sequence) return std::unexpected(has_sequence.error());
    if (*has_sequence) {
      if (auto seq = tx.execute_script("DELETE FROM main.sqlite_sequence; INSERT INTO main.sqlite_sequence SELECT * FROM damaged.sqlite_sequence");
          !seq)
        return seq;
    }
    return {};
  });
}

// Rebuilds the database from the backed-up copy of the damaged files (read with their
// write-ahead log) into a fresh file that then takes the database's place.
DbResult<void> rebuild_from_copy(const fs::path& backup_folder, const DatabasePaths& paths) {
  const fs::path copy = backup_folder / paths.database.filename();
  const fs::path rebuilt = paths.folder / "meeting_minutes.sqlite.rebuilt";
  std::error_code ec;
  fs::remove(rebuilt, ec);
  {
    auto target = Connection::open(path_text(rebuilt), OpenOptions{.create = true, .foreign_keys = false});
    if (!target) return std::unexpected(target.error());
    if (auto copied = copy_rows(**target, copy); !copied) {
      fs::remove(rebuilt, ec);
      return copied;
    }
    (*target)->execute_script("DETACH DATABASE damaged");
    auto ok = (*target)->fetch_one<std::string>("PRAGMA integrity_check", {}, [](const Row& r) { return r.text("integrity_check"); });
    if (!ok || *ok != "ok") {
      fs::remove(rebuilt, ec);
      return std::unexpected(ok ? DbError::protocol("the rebuilt database is not sound: " + *ok) : ok.error());
    }
    if (auto wal = (*target)->execute_script("PRAGMA journal_mode = WAL"); !wal) return std::unexpected(wal.error());
  }
  // The damaged files are safe in the backup folder; the rebuilt file takes their place.
  fs::remove(paths.wal, ec);
  fs::remove(paths.shm, ec);
  if (auto placed = recording::atomic_file::put_in_place(rebuilt, paths.database); !placed) return std::unexpected(io_error(placed.error()));
  return {};
}

// Moves the write-ahead log and its index out of the way, as the last resort.
void set_companions_aside(const DatabasePaths& paths) {
  std::error_code ec;
  if (fs::exists(paths.wal, ec)) {
    if (fs::remove(paths.wal, ec)) log::info(kManagerTarget, "Removed orphaned WAL file: \"{}\"", paths.wal.string());
    else log::warn(kManagerTarget, "Failed to remove WAL file: {}", ec.message());
  }
  if (fs::exists(paths.shm, ec)) {
    if (fs::remove(paths.shm, ec)) log::info(kManagerTarget, "Removed orphaned SHM file: \"{}\"", paths.shm.string());
    else log::warn(kManagerTarget, "Failed to remove SHM file: {}", ec.message());
  }
}

}  // namespace

DatabasePaths::DatabasePaths(const fs::path& f)
    : folder(f),
      database(f / "meeting_minutes.sqlite"),
      legacy(f / "meeting_minutes.db"),
      wal(f / "meeting_minutes.sqlite-wal"),
      shm(f / "meeting_minutes.sqlite-shm") {}

DbResult<void> DatabaseManager::copy_database(const fs::path& source, const fs::path& destination) {
  auto from = Connection::open(path_text(source), OpenOptions{.read_only = true, .foreign_keys = false});
  if (!from) return std::unexpected(from.error());
  const fs::path partial = fs::path(destination) += ".partial";
  std::error_code ec;
  fs::remove(partial, ec);
  {
    auto to = Connection::open(path_text(partial), OpenOptions{.create = true, .foreign_keys = false});
    if (!to) return std::unexpected(to.error());
    sqlite3_backup* backup = sqlite3_backup_init((*to)->handle(), "main", (*from)->handle(), "main");
    if (!backup) return std::unexpected((*to)->last_error());
    const int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
      auto error = DbError::database(rc, sqlite3_errstr(rc));
      fs::remove(partial, ec);
      return std::unexpected(error);
    }
  }
  // Only a whole copy, on the disk, takes the database's name.
  if (auto placed = recording::atomic_file::put_in_place(partial, destination); !placed) return std::unexpected(io_error(placed.error()));
  return {};
}

DbResult<std::shared_ptr<DatabaseManager>> DatabaseManager::open(const fs::path& database, const fs::path& legacy,
                                                                 PoolOptions options) {
  if (auto made = ensure_folder(database.parent_path()); !made) return std::unexpected(made.error());
  std::error_code ec;
  if (!fs::exists(database, ec)) {
    if (fs::exists(legacy, ec)) {
      log::info(kManagerTarget, "Copying database from {} to {}", legacy.string(), database.string());
      if (auto copied = copy_database(legacy, database); !copied) return std::unexpected(copied.error());
    } else {
      log::info(kManagerTarget, "Creating database at {}", database.string());
      if (auto created = create_empty_database(database); !created) return std::unexpected(created.error());
    }
  }
  auto pool = Pool::open(path_text(database), options);
  if (!pool) return std::unexpected(pool.error());
  {
    auto connection = (*pool)->acquire();
    if (!connection) return std::unexpected(connection.error());
    if (auto migrated = run_migrations(**connection, migrations()); !migrated) {
      // The file failed to open as this program's database: the log stays as it is.
      sqlite3_db_config((*connection)->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      return std::unexpected(migrated.error());
    }
  }
  return std::make_shared<DatabaseManager>(std::move(*pool));
}

DbResult<std::shared_ptr<DatabaseManager>> DatabaseManager::open_in_folder(const fs::path& folder, PoolOptions options,
                                                                           OpenReport* report) {
  OpenReport ignored;
  OpenReport& said = report ? *report : ignored;
  if (auto made = ensure_folder(folder); !made) return std::unexpected(made.error());
  const DatabasePaths paths(folder);
  log::info(kManagerTarget, "Database path: {}", path_text(paths.database));
  log::info(kManagerTarget, "Legacy backend DB path: {}", path_text(paths.legacy));

  // Before any connection: opening the database lets SQLite fold the log into the file (or, for
  // an empty file, delete the log), and whatever the log held then exists nowhere else.
  const bool has_log = is_plain_file(paths.database) && fs::exists(paths.wal);
  if (has_log) {
    auto copy = copy_files_aside(paths, kCopyPrefix);
    if (!copy) {
      note_copy_failure(said, copy.error());
      log::error(kManagerTarget, "Could not keep a copy of the database before opening it, leaving it unopened: {}", io_error(copy.error()).display());
      return std::unexpected(io_error(copy.error()));
    }
    said.copy = *copy;
    log::info(kManagerTarget, "Kept a copy of the database and its write-ahead log in {}", copy->string());
  }
  // An empty file beside a log is no first run: the log is all that is left of the meetings.
  if (has_log && size_of(paths.database) == 0 && size_of(paths.wal) > 0) {
    said.copy = mark_damaged(*said.copy);
    log::error(kManagerTarget, "The database file is empty but its write-ahead log is not; both are kept in {}", said.copy->string());
    return std::unexpected(DbError::database(SQLITE_CORRUPT, std::string(kEmptyWithLog)));
  }

  auto first = open(paths.database, paths.legacy, options);
  if (first) {
    log::info(kManagerTarget, "Database opened successfully");
    return first;
  }
  // The failed open changed nothing (it never checkpoints), so a copy made now is the original.
  if (!said.copy && is_plain_file(paths.database)) {
    if (auto copy = copy_files_aside(paths, kDamagedPrefix)) said.copy = *copy;
    else note_copy_failure(said, copy.error());
  }
  if (said.copy) said.copy = mark_damaged(*said.copy);
  if (!is_damage(first.error())) {
    log::error(kManagerTarget, "Database connection failed: {}", first.error().display());
    return first;
  }
  log::warn(kManagerTarget, "Database appears corrupted, likely due to orphaned WAL file. Attempting recovery...");
  log::warn(kManagerTarget, "Error details: {}", first.error().display());

  // Nothing is removed before all three files are safe.
  if (!said.copy) {
    log::error(kManagerTarget, "Could not back up the damaged database, leaving it untouched: {}", said.copy_error);
    return std::unexpected(first.error());
  }
  log::warn(kManagerTarget, "Backed up the damaged database files to {}", said.copy->string());
  if (auto rebuilt = rebuild_from_copy(*said.copy, paths); rebuilt) {
    log::info(kManagerTarget, "Rebuilt the database from its backed-up copy");
  } else {
    log::warn(kManagerTarget, "Could not rebuild the database from its copy: {}", rebuilt.error().display());
    set_companions_aside(paths);
  }

  log::info(kManagerTarget, "Retrying database connection after WAL cleanup...");
  auto second = open(paths.database, paths.legacy, options);
  if (second) {
    said.repaired = true;
    log::info(kManagerTarget, "Database opened successfully after WAL recovery");
    return second;
  }
  log::error(kManagerTarget, "Database connection failed even after WAL cleanup: {}", second.error().display());
  return second;
}

std::vector<std::string> DatabaseManager::remove_copies(const fs::path& folder, bool keep_damaged) {
  std::vector<fs::path> copies;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (copy_stamp(it->path()).empty()) continue;
    if (keep_damaged && it->path().filename().string().starts_with(kDamagedPrefix)) continue;
    copies.push_back(it->path());
  }
  std::vector<std::string> left;
  for (const auto& copy : copies) {
    if (std::error_code gone; fs::remove_all(copy, gone) == static_cast<std::uintmax_t>(-1) || gone) {
      left.push_back(copy.filename().string() + ": " + gone.message());
    }
  }
  return left;
}

std::vector<fs::path> DatabaseManager::damaged_copies(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->path().filename().string().starts_with(kDamagedPrefix) && fs::is_directory(fs::symlink_status(it->path(), kind))) {
      found.push_back(it->path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

DbResult<fs::path> DatabaseManager::keep_damaged_copy(const fs::path& folder) {
  auto copy = copy_files_aside(DatabasePaths(folder), kDamagedPrefix);
  if (!copy) return std::unexpected(io_error(copy.error()));
  return std::move(*copy);
}

void DatabaseManager::cleanup() {
  log::info(kManagerTarget, "Starting database cleanup...");
  // The exit does not wait behind a background read of the whole file.
  integrity_check::Hold hold;
  auto checkpoint = [&]() -> DbResult<void> {
    auto connection = pool_->acquire();
    if (!connection) return std::unexpected(connection.error());
    return (*connection)->execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
  }();
  if (checkpoint) log::info(kManagerTarget, "WAL checkpoint completed successfully");
  else log::warn(kManagerTarget, "WAL checkpoint failed (non-fatal): {}", checkpoint.error().display());
  pool_->close();
  log::info(kManagerTarget, "Database connection pool closed");
}

}  // namespace brisel_core::database
