// A disk that fills under the database: the user reads what went wrong, and nothing half done
// stays behind.
#include <gtest/gtest.h>

#include "database/connection.h"
#include "support/scratch_dir.h"
#include "support/small_disk.h"

namespace {

using namespace brisel_core::database;
using brisel_core::test_support::ScratchDir;
using brisel_core::test_support::SmallDisk;

TEST(FullDisk, AFailedCommitReportsTheFullDiskNotTheRollback) {
  ScratchDir dir;
  auto disk = SmallDisk::make(dir.path() / "disk", 1024 * 1024);
  if (!disk) GTEST_SKIP() << "only root can mount a small disk";
  auto c = Connection::open((disk->path() / "m.sqlite").string(), OpenOptions{.create = true});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->execute_script("PRAGMA journal_mode = WAL; CREATE TABLE notes (body BLOB)"));
  disk->fill();
  // The rows fit in memory; only the commit needs the disk.
  auto saved = (*c)->transaction([](Connection& tx) -> DbResult<void> {
    auto r = tx.execute("INSERT INTO notes VALUES (zeroblob(200000))", {});
    if (!r) return std::unexpected(r.error());
    return {};
  });
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is_disk_full()) << saved.error().display();
  EXPECT_EQ(saved.error().display(), "The disk is full. Free some space and try again.");
  // Nothing of it was kept, and once there is room the same save goes through.
  disk->free();
  EXPECT_EQ((*c)->fetch_one<std::int64_t>("SELECT count(*) AS n FROM notes", {}, [](const Row& r) { return r.integer("n"); }).value(), 0);
  EXPECT_TRUE((*c)->transaction([](Connection& tx) -> DbResult<void> {
    auto r = tx.execute("INSERT INTO notes VALUES (zeroblob(200000))", {});
    if (!r) return std::unexpected(r.error());
    return {};
  }));
}

}  // namespace
