// The background check reads the whole file: damage where no start-up read goes is found, and the
// check gives way to work that holds it off.
#include "database/integrity_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "database/connection.h"
#include "database/wal_checkpoint.h"
#include "support/scratch_dir.h"

namespace {
namespace integrity_check_test {

using namespace brisel_core::database;
namespace check = brisel_core::database::integrity_check;
namespace fs = std::filesystem;

// A WAL database with a table big enough that its middle pages are read by nothing but a check.
fs::path make_database(const fs::path& folder) {
  const fs::path file = folder / "meeting_minutes.sqlite";
  auto c = Connection::open(file.string(), OpenOptions{.create = true});
  EXPECT_TRUE(c);
  EXPECT_TRUE((*c)->execute_script("PRAGMA journal_mode = WAL; CREATE TABLE lines (id INTEGER PRIMARY KEY, body TEXT);"
                                   "CREATE INDEX lines_body ON lines (body);"
                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                                   "INSERT INTO lines (body) SELECT printf('line %d %s', i, hex(randomblob(40))) FROM n;"
                                   "PRAGMA wal_checkpoint(TRUNCATE)"));
  return file;
}

TEST(IntegrityCheck, FindsDamageAStartDoesNotRead) {
  brisel_core::test_support::ScratchDir dir;
  const fs::path file = make_database(dir.path());
  EXPECT_EQ(check::run(file).outcome, check::Outcome::Sound);

  // 1,000 random bytes in the middle of the file, well past the schema.
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(file) / 2));
    std::mt19937 random(7);
    std::string junk(1000, '\0');
    for (auto& ch : junk) ch = static_cast<char>(random());
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // What a start does still works...
  auto opened = Connection::open(file.string(), {});
  ASSERT_TRUE(opened) << opened.error().display();
  // ...and the check finds the damage.
  const auto found = check::run(file);
  EXPECT_EQ(found.outcome, check::Outcome::Damaged) << found.findings;
  EXPECT_FALSE(found.findings.empty());
}

TEST(IntegrityCheck, GivesWayWhileAHoldLives) {
  brisel_core::test_support::ScratchDir dir;
  const fs::path file = make_database(dir.path());
  {
    check::Hold erasure;
    EXPECT_EQ(check::run(file).outcome, check::Outcome::GaveWay);
  }
  EXPECT_EQ(check::run(file).outcome, check::Outcome::Sound);
}

// Emptying the log for an erasure or a forget holds the check off while it tries.
TEST(IntegrityCheck, GivesWayToTheLogsEmptying) {
  brisel_core::test_support::ScratchDir dir;
  const fs::path file = make_database(dir.path());
  auto writer = *Connection::open(file.string(), {});
  auto reader = *Connection::open(file.string(), {});
  ASSERT_TRUE(writer->execute_script("INSERT INTO lines (body) VALUES ('new')"));
  // A reader's snapshot keeps the log from being emptied, so the emptying keeps trying.
  ASSERT_TRUE(reader->execute_script("BEGIN; SELECT count(*) FROM lines;"));
  brisel_core::sync::ManualClock clock;
  std::thread emptying([&] { EXPECT_TRUE(checkpoint_truncate(*writer, clock)); });
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_EQ(check::run(file).outcome, check::Outcome::GaveWay);
  ASSERT_TRUE(reader->execute_script("COMMIT"));
  clock.advance(kCheckpointRetry);
  emptying.join();
  EXPECT_EQ(check::run(file).outcome, check::Outcome::Sound);
}

}  // namespace integrity_check_test
}  // namespace
