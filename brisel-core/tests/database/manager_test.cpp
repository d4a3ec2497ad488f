#include "database/manager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <functional>
#include <optional>
#include <fstream>
#include <map>
#include <vector>

#include "database/migrations.h"
#include "log/log.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace {
namespace manager_test {

using namespace brisel_core::database;
namespace fs = std::filesystem;
using brisel_core::test_support::ScratchDir;

std::int64_t count(Connection& c, const std::string& sql) {
  return c.fetch_one<std::int64_t>(sql, {}, [](const Row& r) { return r.integer("n"); }).value();
}

using brisel_core::test_support::read_file;

// Writes `rows` rows into table `table` of a WAL database at `db` and copies the database, its
// write-ahead log and index to `into` while the writer is still open: what a crash leaves.
void crash_snapshot(const fs::path& db, const fs::path& into, const std::string& table, int rows, bool create_table = true) {
  fs::create_directories(db.parent_path());
  auto c = Connection::open(db.string(), OpenOptions{.create = true});
  ASSERT_TRUE(c);
  auto& conn = **c;
  ASSERT_TRUE(conn.execute_script("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0"));
  if (create_table) {
    ASSERT_TRUE(conn.execute_script("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, body TEXT)"));
  }
  ASSERT_TRUE(conn.transaction([&](Connection& tx) -> DbResult<void> {
    for (int i = 0; i < rows; ++i) {
      auto r = tx.execute("INSERT INTO " + table + " (body) VALUES (?)", {"row " + std::to_string(i)});
      if (!r) return std::unexpected(r.error());
    }
    return {};
  }));
  fs::create_directories(into.parent_path());
  ASSERT_GT(fs::file_size(fs::path(db.string() + "-wal")), 0u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::copy_file(db.string() + suffix, into.string() + suffix, fs::copy_options::overwrite_existing);
  }
}

// Runs `work` while files may not grow past `bytes`: writes beyond fail as on a full disk.
template <typename Work>
auto with_file_size_limit(rlim_t bytes, Work work) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tight = old;
  tight.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &tight);
  auto result = work();
  setrlimit(RLIMIT_FSIZE, &old);
  return result;
}

class ManagerTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir.path() / "data" / "brisel"; }
  ScratchDir dir;
};

TEST_F(ManagerTest, CreatesTheFolderAndAWalDatabase) {
  auto manager = DatabaseManager::open_in_folder(folder());
  ASSERT_TRUE(manager) << manager.error().display();
  auto c = *(*manager)->pool()->acquire();
  EXPECT_EQ(c->fetch_one<std::string>("PRAGMA journal_mode", {}, [](const Row& r) { return r.text("journal_mode"); }).value(), "wal");
  EXPECT_EQ(count(*c, "SELECT count(*) AS n FROM _brisel_migrations WHERE success = 1 AND execution_time >= 0"),
            static_cast<std::int64_t>(migrations().size()));
}

TEST_F(ManagerTest, AdoptsALegacyFileWithWhatItsLogHolds) {
  const DatabasePaths paths(folder());
  crash_snapshot(dir.path() / "old" / "legacy.db", paths.legacy, "kept_from_before", 40);
  const std::string legacy_bytes = read_file(paths.legacy);

  auto manager = DatabaseManager::open_in_folder(folder());
  ASSERT_TRUE(manager) << manager.error().display();
  auto c = *(*manager)->pool()->acquire();
  EXPECT_EQ(count(*c, "SELECT count(*) AS n FROM kept_from_before"), 40);
  EXPECT_EQ(read_file(paths.legacy), legacy_bytes) << "the legacy file is never changed";
  EXPECT_FALSE(fs::exists(paths.database.string() + ".partial"));
}

TEST_F(ManagerTest, PrefersTheDatabaseOverTheLegacyFile) {
  const DatabasePaths paths(folder());
  ASSERT_TRUE(DatabaseManager::open_in_folder(folder()));
  std::ofstream(paths.legacy) << "not read";
  auto manager = DatabaseManager::open_in_folder(folder());
  ASSERT_TRUE(manager) << manager.error().display();
}

// The copy folders beside the database, by name.
std::vector<fs::path> copies_in(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_directory() && entry.path().filename().string().starts_with("meeting_minutes-")) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The bytes of the database files, by file name; absent files are left out.
std::map<std::string, std::string> files_of(const fs::path& folder) {
  std::map<std::string, std::string> bytes;
  for (const char* name : {"meeting_minutes.sqlite", "meeting_minutes.sqlite-wal", "meeting_minutes.sqlite-shm"}) {
    if (fs::is_regular_file(folder / name)) bytes[name] = read_file(folder / name);
  }
  return bytes;
}

TEST_F(ManagerTest, BadFilesFailWithTheDatabaseTextAndAreCopiedAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(const DatabasePaths&)> make;
    std::string error_part;
    bool copied;
  };
  const std::vector<Case> cases = {
      {"not a database", [](const DatabasePaths& p) { std::ofstream(p.database) << std::string(4096, 'x'); },
       "error returned from database: (code: 26) file is not a database", true},
      {"a folder in its place", [](const DatabasePaths& p) { fs::create_directories(p.database); },
       "error returned from database: (code: 14) unable to open database file", false},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    const DatabasePaths paths(scratch.path());
    c.make(paths);
    const auto before = files_of(scratch.path());
    OpenReport report;
    auto manager = DatabaseManager::open_in_folder(scratch.path(), {}, &report);
    ASSERT_FALSE(manager) << c.name;
    EXPECT_NE(manager.error().display().find(c.error_part), std::string::npos) << c.name << ": " << manager.error().display();
    // Not damage: nothing was removed; a file is kept as it was, a folder is left alone.
    EXPECT_EQ(files_of(scratch.path()), before) << c.name;
    EXPECT_EQ(report.copy.has_value(), c.copied) << c.name;
    if (report.copy) {
      EXPECT_TRUE(report.copy->filename().string().starts_with("meeting_minutes-damaged-")) << c.name;
      EXPECT_EQ(files_of(*report.copy), before) << c.name;
    }
  }
}

// What a careful user's machine leaves: a database and a log that must not be changed before
// they are safe. Each case's files are copied byte for byte before anything opens them.
TEST_F(ManagerTest, FilesBesideALogAreCopiedBeforeAnyConnection) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& work, const DatabasePaths&)> make;
    // Whether the open succeeds; unset where SQLite decides what the mixed files amount to.
    std::optional<bool> opens;
  };
  const std::vector<Case> cases = {
      {"a truncated database with its log",
       [](const fs::path& work, const DatabasePaths& p) {
         crash_snapshot(work, p.database, "meetings_in_the_log", 300);
         fs::resize_file(p.database, fs::file_size(p.database) / 2);
       },
       std::nullopt},
      {"an empty database with its log",
       [](const fs::path& work, const DatabasePaths& p) {
         crash_snapshot(work, p.database, "meetings_in_the_log", 300);
         fs::resize_file(p.database, 0);
       },
       false},
      {"a restored database beside another database's log",
       [](const fs::path& work, const DatabasePaths& p) {
         crash_snapshot(work, p.database, "meetings_in_the_log", 300);
         ScratchDir other;
         crash_snapshot(other.path() / "old.sqlite", other.path() / "restored.sqlite", "restored", 3);
         fs::copy_file(other.path() / "restored.sqlite", p.database, fs::copy_options::overwrite_existing);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    const DatabasePaths paths(scratch.path() / "data");
    c.make(scratch.path() / "work" / "m.sqlite", paths);
    const auto before = files_of(paths.folder);
    ASSERT_EQ(before.size(), 3u) << c.name;
    OpenReport report;
    auto manager = DatabaseManager::open_in_folder(paths.folder, {}, &report);
    if (c.opens) {
      EXPECT_EQ(manager.has_value(), *c.opens) << c.name << ": " << (manager ? "" : manager.error().display());
    }
    ASSERT_TRUE(report.copy) << c.name;
    EXPECT_EQ(files_of(*report.copy), before) << c.name;
    EXPECT_EQ(copies_in(paths.folder), std::vector<fs::path>{*report.copy}) << c.name;
    if (!manager) {
      EXPECT_TRUE(report.copy->filename().string().starts_with("meeting_minutes-damaged-")) << c.name;
    }
  }
}

TEST_F(ManagerTest, AnEmptyDatabaseBesideALogIsDamageAndStaysUntouched) {
  const DatabasePaths paths(folder());
  crash_snapshot(dir.path() / "work" / "m.sqlite", paths.database, "meetings_in_the_log", 10);
  fs::resize_file(paths.database, 0);
  const auto before = files_of(folder());
  auto manager = DatabaseManager::open_in_folder(folder());
  ASSERT_FALSE(manager);
  EXPECT_NE(manager.error().display().find(kEmptyWithLog), std::string::npos) << manager.error().display();
  EXPECT_EQ(files_of(folder()), before);
}

TEST_F(ManagerTest, WithoutRoomForTheCopyNothingIsOpened) {
  const DatabasePaths paths(folder());
  crash_snapshot(dir.path() / "work" / "m.sqlite", paths.database, "meetings_in_the_log", 2000);
  const auto before = files_of(folder());
  // Files may not grow past a few pages: the copy fails as on a full disk.
  OpenReport report;
  auto manager = with_file_size_limit(16 * 1024, [&] { return DatabaseManager::open_in_folder(folder(), {}, &report); });
  ASSERT_FALSE(manager);
  EXPECT_FALSE(report.copy);
  EXPECT_FALSE(report.copy_error.empty());
  EXPECT_EQ(files_of(folder()), before);
  EXPECT_TRUE(copies_in(folder()).empty());
}

// Routine copies are pruned to the newest three; a damaged copy may be the only one of a library
// and is never pruned.
TEST_F(ManagerTest, OnlyTheNewestThreeRoutineCopiesAreKept) {
  const DatabasePaths paths(folder());
  fs::create_directories(folder());
  for (const char* old : {"meeting_minutes-copy-20200101T000000Z", "meeting_minutes-damaged-20200102T000000Z",
                          "meeting_minutes-copy-20200103T000000Z", "meeting_minutes-copy-20200104T000000Z"}) {
    fs::create_directories(folder() / old);
  }
  fs::create_directories(folder() / "meeting_minutes-notes");
  crash_snapshot(dir.path() / "work" / "m.sqlite", paths.database, "meetings_in_the_log", 5);
  OpenReport report;
  ASSERT_TRUE(DatabaseManager::open_in_folder(folder(), {}, &report));
  ASSERT_TRUE(report.copy);
  std::vector<fs::path> expected = {folder() / "meeting_minutes-damaged-20200102T000000Z", folder() / "meeting_minutes-copy-20200103T000000Z",
                                    folder() / "meeting_minutes-copy-20200104T000000Z", *report.copy, folder() / "meeting_minutes-notes"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(copies_in(folder()), expected);
}

TEST_F(ManagerTest, AReadOnlyFolderFailsCleanly) {
  fs::create_directories(folder());
  const bool root = ::geteuid() == 0;
  // Permissions do not stop root; the immutable attribute does, where the file system has it.
  const std::string lock = root ? "chattr +i '" + folder().string() + "' 2>/dev/null" : "chmod 555 '" + folder().string() + "'";
  const std::string unlock = root ? "chattr -i '" + folder().string() + "'" : "chmod 755 '" + folder().string() + "'";
  if (std::system(lock.c_str()) != 0) GTEST_SKIP() << "cannot make a folder read-only here";
  auto manager = DatabaseManager::open_in_folder(folder());
  ASSERT_EQ(std::system(unlock.c_str()), 0);
  ASSERT_FALSE(manager);
  EXPECT_NE(manager.error().display().find("unable to open database file"), std::string::npos) << manager.error().display();
  // The next start, with a writable folder, succeeds.
  EXPECT_TRUE(DatabaseManager::open_in_folder(folder()));
}

TEST_F(ManagerTest, AFullDiskDuringMigrationLeavesNothingHalfDone) {
  if (migrations().empty()) GTEST_SKIP() << "no migrations to fill the disk with";
  const DatabasePaths paths(folder());
  fs::create_directories(folder());
  {
    auto c = Connection::open(paths.database.string(), OpenOptions{.create = true});
    ASSERT_TRUE((*c)->execute_script("PRAGMA journal_mode = WAL"));
  }
  // Files may not grow past a few pages: writes beyond fail as on a full disk.
  auto failed = with_file_size_limit(24 * 1024, [&] { return DatabaseManager::open(paths.database, paths.legacy); });
  ASSERT_FALSE(failed);
  // SQLite reports a refused write as a full disk or as an I/O error, depending on where it hit.
  const std::string text = failed.error().display();
  EXPECT_TRUE(text.find("disk is full") != std::string::npos || text.find("disk I/O error") != std::string::npos) << text;

  // Whatever was applied is whole; the next open finishes the job.
  auto manager = DatabaseManager::open(paths.database, paths.legacy);
  ASSERT_TRUE(manager) << manager.error().display();
  auto c = *(*manager)->pool()->acquire();
  EXPECT_EQ(count(*c, "SELECT count(*) AS n FROM _brisel_migrations WHERE success = 1"), static_cast<std::int64_t>(migrations().size()));
  EXPECT_EQ(c->fetch_one<std::string>("PRAGMA integrity_check", {}, [](const Row& r) { return r.text("integrity_check"); }).value(), "ok");
}

// A damaged index in the file: the open fails as "malformed"; the rows committed in the log must
// survive the recovery.
TEST_F(ManagerTest, RecoveryFromDamageKeepsEveryCommittedRow) {
  const DatabasePaths paths(folder());
  const fs::path work = dir.path() / "work" / "meeting_minutes.sqlite";
  {
    // A migrated database with everything checkpointed into the file.
    auto manager = DatabaseManager::open_in_folder(work.parent_path());
    ASSERT_TRUE(manager);
    {
      auto c = *(*manager)->pool()->acquire();
      ASSERT_TRUE(c->execute_script("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 'T', 't', 't');"
                                  "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('l1', 'm', 'the budget', '0'), "
                                  "('l2', 'm', 'the plan', '0'), ('l3', 'm', 'budget again', '0')"));
    }
    (*manager)->cleanup();
  }
  std::int64_t ledger_index_page = 0;
  {
    auto c = *Connection::open(work.string(), {});
    ledger_index_page = c->fetch_one<std::int64_t>("SELECT rootpage AS n FROM sqlite_master WHERE name = 'sqlite_autoindex__brisel_migrations_1'",
                                                   {}, [](const Row& r) { return r.integer("n"); }).value();
  }
  crash_snapshot(work, paths.database, "written_before_the_crash", 250);
  {
    // Scribble over the ledger's index page in the file (the log does not hold that page).
    std::fstream f(paths.database, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((ledger_index_page - 1) * 4096);
    const std::string junk(4096, '\x5A');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  std::vector<std::string> warnings;
  brisel_core::log::init("info");
  brisel_core::log::set_sink([&](brisel_core::log::Level level, std::string_view, std::string_view m) {
    if (level == brisel_core::log::Level::Warn) warnings.emplace_back(m);
  });
  auto manager = DatabaseManager::open_in_folder(folder());
  brisel_core::log::set_sink(nullptr);
  ASSERT_TRUE(manager) << manager.error().display();
  ASSERT_GE(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "Database appears corrupted, likely due to orphaned WAL file. Attempting recovery...");
  EXPECT_NE(warnings[1].find("malformed"), std::string::npos) << warnings[1];

  auto c = *(*manager)->pool()->acquire();
  EXPECT_EQ(count(*c, "SELECT count(*) AS n FROM written_before_the_crash"), 250);
  EXPECT_EQ(c->fetch_one<std::string>("PRAGMA integrity_check", {}, [](const Row& r) { return r.text("integrity_check"); }).value(), "ok");
  // The search's index is built again from the copied lines, not copied from the damaged file.
  EXPECT_EQ(count(*c, "SELECT count(*) AS n FROM transcripts_text WHERE transcripts_text MATCH '\"budget\"'"), 2);
  EXPECT_TRUE(c->execute_script("INSERT INTO transcripts_text (transcripts_text) VALUES ('integrity-check')"));

  // The damaged files are kept, with their log, in a dated folder beside the database.
  int backups = 0;
  for (const auto& entry : fs::directory_iterator(folder())) {
    if (!entry.is_directory()) continue;
    ++backups;
    EXPECT_TRUE(entry.path().filename().string().starts_with("meeting_minutes-damaged-"));
    auto copy = Connection::open((entry.path() / "meeting_minutes.sqlite").string(), OpenOptions{.read_only = true});
    ASSERT_TRUE(copy);
    EXPECT_EQ(count(**copy, "SELECT count(*) AS n FROM written_before_the_crash"), 250);
  }
  EXPECT_EQ(backups, 1);
}

// A migrated database, everything checkpointed into the file, at `work`; answers the first page
// of its migration ledger's index.
std::int64_t migrated_database(const fs::path& work) {
  {
    auto manager = DatabaseManager::open_in_folder(work.parent_path());
    EXPECT_TRUE(manager);
    if (!manager) return 0;
    (*manager)->cleanup();
  }
  auto c = *Connection::open(work.string(), {});
  return c->fetch_one<std::int64_t>("SELECT rootpage AS n FROM sqlite_master WHERE name = 'sqlite_autoindex__brisel_migrations_1'", {},
                                    [](const Row& r) { return r.integer("n"); })
      .value();
}

// The user starts Brisel again and again on damaged files beside their log. After every start
// exactly one copy holds the database and its log byte for byte as they were first found, and a
// start that fails names it; nothing opens the copy, and no later start prunes it or makes another.
TEST_F(ManagerTest, DamagedFilesStartedAgainAndAgainKeepOneCopyAsFound) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& work, const DatabasePaths&)> make;
    bool rebuilt;  // the first start rebuilds the database from the copy
  };
  const std::vector<Case> cases = {
      {"truncated to half beside its log",
       [](const fs::path& work, const DatabasePaths& p) {
         migrated_database(work);
         crash_snapshot(work, p.database, "meetings_in_the_log", 300);
         fs::resize_file(p.database, fs::file_size(p.database) / 2 / 4096 * 4096 + 100);
       },
       false},
      {"a damaged index page beside its log",
       [](const fs::path& work, const DatabasePaths& p) {
         const std::int64_t page = migrated_database(work);
         crash_snapshot(work, p.database, "meetings_in_the_log", 300);
         std::fstream f(p.database, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp((page - 1) * 4096);
         const std::string junk(4096, '\x5A');
         f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       },
       true},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    const DatabasePaths paths(scratch.path() / "data");
    c.make(scratch.path() / "work" / "meeting_minutes.sqlite", paths);
    auto found = files_of(paths.folder);
    found.erase("meeting_minutes.sqlite-shm");  // an index every open rebuilds
    ASSERT_EQ(found.size(), 2u) << c.name;
    std::optional<fs::path> first;
    for (int start = 1; start <= 5; ++start) {
      const std::string where = std::string(c.name) + ", start " + std::to_string(start);
      OpenReport report;
      auto manager = DatabaseManager::open_in_folder(paths.folder, {}, &report);
      EXPECT_EQ(manager.has_value(), c.rebuilt) << where;
      const auto copies = copies_in(paths.folder);
      ASSERT_EQ(copies.size(), 1u) << where;
      EXPECT_TRUE(copies[0].filename().string().starts_with("meeting_minutes-damaged-")) << where;
      if (!first) first = copies[0];
      EXPECT_EQ(copies[0], *first) << where;
      auto kept = files_of(copies[0]);
      kept.erase("meeting_minutes.sqlite-shm");
      EXPECT_EQ(kept, found) << where;
      if (!manager) {
        EXPECT_EQ(report.copy, copies[0]) << where;
      }
      if (manager) (*manager)->cleanup();
    }
    EXPECT_FALSE(fs::exists(paths.folder / ".meeting_minutes-rebuild-source")) << c.name;
  }
}

// A library found damaged and used on, a meeting saved each run: each run's damage names the one
// copy kept at the first. Another library (the file made anew) keeps a copy of its own.
TEST_F(ManagerTest, ALibraryInUseFoundDamagedRunAfterRunKeepsOneCopy) {
  std::optional<fs::path> first;
  for (int run = 1; run <= 3; ++run) {
    auto manager = DatabaseManager::open_in_folder(folder());
    ASSERT_TRUE(manager) << manager.error().display();
    {
      auto connection = (*manager)->pool()->acquire();
      ASSERT_TRUE(connection);
      ASSERT_TRUE((*connection)->execute_script("CREATE TABLE IF NOT EXISTS runs (n INTEGER); INSERT INTO runs VALUES (" + std::to_string(run) + ")"));
    }
    auto copy = DatabaseManager::keep_damaged_copy(folder(), (*manager)->pool().get());
    ASSERT_TRUE(copy) << copy.error().display();
    if (!first) first = *copy;
    EXPECT_EQ(*copy, *first) << "run " << run;
    EXPECT_EQ(copies_in(folder()), std::vector<fs::path>{*first}) << "run " << run;
    (*manager)->cleanup();
  }
  for (const char* name : {"meeting_minutes.sqlite", "meeting_minutes.sqlite-wal", "meeting_minutes.sqlite-shm"}) fs::remove(folder() / name);
  ASSERT_TRUE(DatabaseManager::open_in_folder(folder()));
  auto other = DatabaseManager::keep_damaged_copy(folder());
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  EXPECT_EQ(copies_in(folder()).size(), 2u);
}

// A library whose damage the background check told in an earlier run (a copy kept then) and that
// was used on: when a later start finds the damage in its way, the rebuild takes the library as
// it is now, and what was saved after that copy stays.
TEST_F(ManagerTest, ALibraryToldDamagedEarlierIsRebuiltFromItsFilesAsTheyAreNow) {
  auto rows = [](Connection& c) { return count(c, "SELECT count(*) AS n FROM kept"); };
  std::int64_t page = 0;
  {
    auto manager = DatabaseManager::open_in_folder(folder());
    ASSERT_TRUE(manager);
    auto write = [&](const std::string& sql) {
      auto c = *(*manager)->pool()->acquire();
      return c->execute_script(sql).has_value();
    };
    ASSERT_TRUE(write("CREATE TABLE kept (n INTEGER); INSERT INTO kept VALUES (1)"));
    // The check found damage in this run: a copy is kept, and the user goes on saving.
    ASSERT_TRUE(DatabaseManager::keep_damaged_copy(folder(), (*manager)->pool().get()));
    ASSERT_TRUE(write("INSERT INTO kept VALUES (2)"));
    {
      auto c = *(*manager)->pool()->acquire();
      page = c->fetch_one<std::int64_t>("SELECT rootpage AS n FROM sqlite_master WHERE name = 'sqlite_autoindex__brisel_migrations_1'", {},
                                        [](const Row& r) { return r.integer("n"); }).value();
    }
    (*manager)->cleanup();
  }
  {
    std::fstream f(folder() / "meeting_minutes.sqlite", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * 4096);
    const std::string junk(4096, '\x5A');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  OpenReport report;
  auto manager = DatabaseManager::open_in_folder(folder(), {}, &report);
  ASSERT_TRUE(manager) << manager.error().display();
  EXPECT_TRUE(report.repaired);
  EXPECT_EQ(rows(**(*manager)->pool()->acquire()), 2);
  ASSERT_TRUE(report.copy);
  auto copy = Connection::open((*report.copy / "meeting_minutes.sqlite").string(), OpenOptions{.read_only = true});
  ASSERT_TRUE(copy);
  EXPECT_EQ(rows(**copy), 2) << "the copy named holds the files as they were found by this start";
  (*manager)->cleanup();
}

TEST_F(ManagerTest, CleanupTruncatesTheLogAndClosesThePool) {
  auto manager = *DatabaseManager::open_in_folder(folder());
  {
    auto c = *manager->pool()->acquire();
    ASSERT_TRUE(c->execute_script("CREATE TABLE scratch (x); INSERT INTO scratch VALUES (1)"));
  }
  manager->cleanup();
  // Checkpointed and truncated; closing the last connection then removes the empty log.
  const auto wal = DatabasePaths(folder()).wal;
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0u);
  EXPECT_EQ(manager->pool()->acquire().error().display(), "attempted to acquire a connection on a closed pool");
}

}  // namespace manager_test
}  // namespace
