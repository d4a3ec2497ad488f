#include "database/manager.h"

#include "database/date_time.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>
#include <cstdio>

#include "database/integrity_check.h"
#include "database/kept_copies.h"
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

using kept_copies::KeptCopy;

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

// The copy damage found in the files names: the damaged copy that already holds these files, or
// the one kept of this library when its damage was found before (a library in use changes from
// run to run, and a new whole copy at every run would fill the disk), or a new one.
std::expected<KeptCopy, std::error_code> damaged_copy_of(const DatabasePaths& paths) {
  if (auto same = kept_copies::holding_these_files(paths)) {
    log::info(kManagerTarget, "The database files are as they were when {} was kept: no other copy is made", same->folder.string());
    return std::move(*same);
  }
  if (auto earlier = kept_copies::of_this_library(paths)) {
    log::info(kManagerTarget, "A copy of this database was kept when its damage was first found, in {}: no other copy is made",
              earlier->folder.string());
    return std::move(*earlier);
  }
  return kept_copies::make(paths, kept_copies::kDamagedPrefix);
}

// The copy a failed open names and a rebuild reads: one that holds the files as they are now. An
// earlier copy of the library (its damage told in an earlier run) lacks what was saved since, and
// a rebuild from it would put that earlier library in the place of the one in use.
std::expected<KeptCopy, std::error_code> copy_as_found(const DatabasePaths& paths) {
  if (auto same = kept_copies::holding_these_files(paths)) return std::move(*same);
  return kept_copies::make(paths, kept_copies::kDamagedPrefix);
}

// Where the rebuild reads the damaged files: a scratch copy of its own beside them, since an open
// may fold the log into the file it opens, and the kept copy must stay as it was found.
fs::path rebuild_scratch(const DatabasePaths& paths) { return paths.folder / ".meeting_minutes-rebuild-source"; }

// Copies every table's rows from `source` into the empty `target`, then builds the indexes,
// triggers and views afresh. Rows are read row by row (the WHERE clause keeps SQLite from copying
// index pages wholesale), so a damaged index or free page in the source is left behind.
DbResult<void> copy_rows(Connection& target, const fs::path& source) {
  // Nothing of the source's log is folded into it when it is detached.
  sqlite3_db_config(target.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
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
  // A virtual table makes its own shadow tables, and its rows are not its own to copy: the search's
  // index is made empty and built again from the copied lines (the damage may lie in it).
  auto kinds = target.fetch_all<std::pair<std::string, std::string>>(
      "SELECT name, type FROM pragma_table_list WHERE schema = 'damaged' AND type IN ('virtual', 'shadow')", {},
      [](const Row& r) -> DbResult<std::pair<std::string, std::string>> { return std::pair{r.text("name").value_or(""), r.text("type").value_or("")}; });
  if (!kinds) return std::unexpected(kinds.error());
  const std::map<std::string, std::string> kind_of(kinds->begin(), kinds->end());
  const auto quoted = [](const std::string& name) {
    std::string q = "\"";
    for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  return target.transaction([&](Connection& tx) -> DbResult<void> {
    std::vector<std::string> indexes;
    for (const auto& item : *items) {
      const auto kind = kind_of.find(item.name);
      if (kind != kind_of.end() && kind->second == "shadow") continue;
      if (auto made = tx.execute_script(item.sql); !made) return made;
      if (item.type != "table") continue;
      if (kind != kind_of.end()) {
        indexes.push_back(item.name);
        continue;
      }
      auto copied = tx.execute_script("INSERT INTO main." + quoted(item.name) + " SELECT * FROM damaged." + quoted(item.name) + " WHERE 1");
      if (!copied) return copied;
    }
    for (const auto& index : indexes) {
      if (auto built = tx.execute_script("INSERT INTO main." + quoted(index) + " (" + quoted(index) + ") VALUES ('rebuild')"); !built) return built;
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

// The log and its index may go only while the kept copy holds them as they were found: they may
// be all that is left of the newest meetings. Answers whether every one that is there may go.
bool companions_are_kept(const DatabasePaths& paths, const KeptCopy& kept) {
  bool kept_all = true;
  for (const auto& file : {paths.wal, paths.shm}) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    if (kept.holds_as_found(file.filename().string())) continue;
    log::warn(kManagerTarget, "{} is left as it was found: {} does not hold it as it was", file.filename().string(), kept.folder.string());
    kept_all = false;
  }
  return kept_all;
}

// Copies the kept files to the scratch folder, as the rebuild's source.
std::expected<fs::path, std::error_code> scratch_source(const DatabasePaths& paths, const KeptCopy& kept) {
  const fs::path scratch = rebuild_scratch(paths);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directory(scratch, ec);
  for (const auto& [name, mark] : kept.found) {
    if (!ec) fs::copy_file(kept.folder / name, scratch / name, ec);
  }
  if (ec) return std::unexpected(ec);
  return scratch / paths.database.filename();
}

// Rebuilds the database from a scratch copy of the kept files (read with their write-ahead log)
// into a fresh file that then takes the database's place, once the log beside the database may go.
DbResult<void> rebuild_from_copy(const KeptCopy& kept, const DatabasePaths& paths) {
  const fs::path rebuilt = paths.folder / "meeting_minutes.sqlite.rebuilt";
  std::error_code ec;
  fs::remove(rebuilt, ec);
  auto source = scratch_source(paths, kept);
  struct Scratch {
    fs::path folder;
    ~Scratch() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } scratch{rebuild_scratch(paths)};
  if (!source) return std::unexpected(io_error(source.error()));
  {
    auto target = Connection::open(path_text(rebuilt), OpenOptions{.create = true, .foreign_keys = false});
    if (!target) return std::unexpected(target.error());
    if (auto copied = copy_rows(**target, *source); !copied) {
      fs::remove(rebuilt, ec);
      return copied;
    }
    (*target)->execute_script("DETACH DATABASE damaged");
    // The rebuilt file's own log is folded in and removed as it closes.
    sqlite3_db_config((*target)->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    auto ok = (*target)->fetch_one<std::string>("PRAGMA integrity_check", {}, [](const Row& r) { return r.text("integrity_check"); });
    if (!ok || *ok != "ok") {
      fs::remove(rebuilt, ec);
      return std::unexpected(ok ? DbError::protocol("the rebuilt database is not sound: " + *ok) : ok.error());
    }
    if (auto wal = (*target)->execute_script("PRAGMA journal_mode = WAL"); !wal) return std::unexpected(wal.error());
  }
  // The old log must not meet the rebuilt file; it goes only while the copy holds it as found.
  if (!companions_are_kept(paths, kept)) {
    fs::remove(rebuilt, ec);
    return std::unexpected(DbError::protocol("the copy of the files no longer holds them as they were found"));
  }
  fs::remove(paths.wal, ec);
  fs::remove(paths.shm, ec);
  if (auto placed = recording::atomic_file::put_in_place(rebuilt, paths.database); !placed) return std::unexpected(io_error(placed.error()));
  return {};
}

// Moves the write-ahead log and its index out of the way, as the last resort, while the kept copy
// holds them as they were found; otherwise they stay.
void set_companions_aside(const DatabasePaths& paths, const KeptCopy& kept) {
  if (!companions_are_kept(paths, kept)) return;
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
                                                                           OpenReport* report, Repair repair) {
  OpenReport ignored;
  OpenReport& said = report ? *report : ignored;
  if (auto made = ensure_folder(folder); !made) return std::unexpected(made.error());
  const DatabasePaths paths(folder);
  log::info(kManagerTarget, "Database path: {}", path_text(paths.database));
  log::info(kManagerTarget, "Legacy backend DB path: {}", path_text(paths.legacy));

  // A copy left by a rebuild that was cut short (where another process may be rebuilding, it is
  // that one's).
  std::error_code ec;
  if (repair == Repair::Allowed) fs::remove_all(rebuild_scratch(paths), ec);

  // Before any connection: opening the database lets SQLite fold the log into the file (or, for
  // an empty file, delete the log), and whatever the log held then exists nowhere else. Files a
  // damaged copy already holds are safe there.
  std::optional<KeptCopy> kept;
  const bool has_log = is_plain_file(paths.database) && size_of(paths.wal) > 0;
  if (has_log) kept = kept_copies::holding_these_files(paths);
  if (has_log && !kept) {
    auto copy = kept_copies::make(paths, kept_copies::kCopyPrefix);
    if (!copy) {
      note_copy_failure(said, copy.error());
      log::error(kManagerTarget, "Could not keep a copy of the database before opening it, leaving it unopened: {}", io_error(copy.error()).display());
      return std::unexpected(io_error(copy.error()));
    }
    kept = std::move(*copy);
    log::info(kManagerTarget, "Kept a copy of the database and its write-ahead log in {}", kept->folder.string());
  }
  auto name_copy = [&] {
    if (!kept) return;
    kept_copies::mark_damaged(*kept);
    said.copy = kept->folder;
  };
  if (kept) said.copy = kept->folder;
  // An empty file beside a log is no first run: the log is all that is left of the meetings.
  if (has_log && size_of(paths.database) == 0 && size_of(paths.wal) > 0) {
    name_copy();
    log::error(kManagerTarget, "The database file is empty but its write-ahead log is not; both are kept in {}", said.copy->string());
    return std::unexpected(DbError::database(SQLITE_CORRUPT, std::string(kEmptyWithLog)));
  }

  auto first = open(paths.database, paths.legacy, options);
  if (first) {
    log::info(kManagerTarget, "Database opened successfully");
    return first;
  }
  // Damage where another process may have the files open is left to that process's program:
  // nothing is removed or replaced, so no copy is needed for it either.
  if (is_damage(first.error()) && repair == Repair::NotHere) {
    said.left_unrepaired = true;
    log::error(kManagerTarget, "The database is damaged ({}); it is left as it is, since another copy of the program may have it open",
               first.error().display());
    return first;
  }
  // The failed open changed nothing (it never checkpoints), so a copy made now is the original.
  if (!kept && is_plain_file(paths.database)) {
    if (auto copy = copy_as_found(paths)) kept = std::move(*copy);
    else note_copy_failure(said, copy.error());
  }
  name_copy();
  if (!is_damage(first.error())) {
    log::error(kManagerTarget, "Database connection failed: {}", first.error().display());
    return first;
  }
  log::warn(kManagerTarget, "Database appears corrupted, likely due to orphaned WAL file. Attempting recovery...");
  log::warn(kManagerTarget, "Error details: {}", first.error().display());

  // Nothing is removed before all three files are safe.
  if (!kept) {
    log::error(kManagerTarget, "Could not back up the damaged database, leaving it untouched: {}", said.copy_error);
    return std::unexpected(first.error());
  }
  log::warn(kManagerTarget, "Backed up the damaged database files to {}", kept->folder.string());
  if (auto rebuilt = rebuild_from_copy(*kept, paths); rebuilt) {
    log::info(kManagerTarget, "Rebuilt the database from its backed-up copy");
  } else {
    log::warn(kManagerTarget, "Could not rebuild the database from its copy: {}", rebuilt.error().display());
    set_companions_aside(paths, *kept);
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
    if (kept_copies::stamp_of(it->path()).empty()) continue;
    if (keep_damaged && it->path().filename().string().starts_with(kept_copies::kDamagedPrefix)) continue;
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
    if (it->path().filename().string().starts_with(kept_copies::kDamagedPrefix) && fs::is_directory(fs::symlink_status(it->path(), kind))) {
      found.push_back(it->path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

DbResult<fs::path> DatabaseManager::keep_damaged_copy(const fs::path& folder, Pool* writers) {
  std::optional<std::expected<KeptCopy, std::error_code>> copy;
  auto make = [&] { copy = damaged_copy_of(DatabasePaths(folder)); };
  // Inside a write transaction no other writer commits, so neither a commit nor the checkpoint
  // that follows one changes the files half-way through the copy. A pool that cannot give one
  // gets a copy all the same.
  if (writers) {
    auto held = [&]() -> DbResult<void> {
      auto connection = writers->acquire();
      if (!connection) return std::unexpected(connection.error());
      return (*connection)->transaction([&](Connection&) -> DbResult<void> {
        make();
        return {};
      });
    }();
    if (!held && !copy) log::warn(kManagerTarget, "Could not hold the database's writers back while it is copied: {}", held.error().display());
  }
  if (!copy) make();
  if (!*copy) return std::unexpected(io_error(copy->error()));
  return std::move((*copy)->folder);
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
