#include "database/manager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "database/migrations.h"
#include "log/log.h"
#include "support/scratch_dir.h"

namespace {

using namespace brisel_core::database;
namespace fs = std::filesystem;
using brisel_core::test_support::ScratchDir;

std::int64_t count(Connection& c, const std::string& sql) {
  return c.fetch_one<std::int64_t>(sql, {}, [](const Row& r) { return r.integer("n"); }).value();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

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

TEST_F(ManagerTest, BadFilesFailWithTheDatabaseTextAndStayAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(const DatabasePaths&)> make;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"not a database", [](const DatabasePaths& p) { std::ofstream(p.database) << std::string(4096, 'x'); },
       "error returned from database: (code: 26) file is not a database"},
      {"a folder in its place", [](const DatabasePaths& p) { fs::create_directories(p.database); },
       "error returned from database: (code: 14) unable to open database file"},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    const DatabasePaths paths(scratch.path());
    c.make(paths);
    auto manager = DatabaseManager::open_in_folder(scratch.path());
    ASSERT_FALSE(manager) << c.name;
    EXPECT_NE(manager.error().display().find(c.error_part), std::string::npos) << c.name << ": " << manager.error().display();
    // Not damage: nothing was backed up or removed.
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
      EXPECT_EQ(entry.path().filename(), "meeting_minutes.sqlite") << c.name;
    }
  }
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
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tight = old;
  tight.rlim_cur = 24 * 1024;
  setrlimit(RLIMIT_FSIZE, &tight);
  auto failed = DatabaseManager::open(paths.database, paths.legacy);
  setrlimit(RLIMIT_FSIZE, &old);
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

  // The damaged files are kept in a dated folder beside the database. (Closing the failed open
  // already folded the log into the file, so the file alone holds the rows here.)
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

}  // namespace
