// The table of pending cloud jobs on a real database file: the row an upload begins, the job id
// stored over it (or in a new row when it vanished), the order of the list, and the start time of
// the outcome attempt kept with the row.
#include <gtest/gtest.h>

#include "cloud/pending.h"
#include "database/migrator.h"
#include "support/db_ok.h"
#include "support/scratch_dir.h"

namespace {
namespace pending_jobs_integration_test {

using namespace brisel_core;
namespace pending = cloud::jobs::pending;

using test_support::ok;

class PendingJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    database::PoolOptions options;
    options.connection.create = true;
    pool = ok(database::Pool::open((dir.path() / "db.sqlite").string(), options));
    auto conn = ok(pool->acquire());
    ok(database::run_migrations(*conn, database::migrations()));
    for (const char* id : {"m1", "m2", "m3"}) {
      ok(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, 'M', '2026-07-20T10:00:00+00:00', "
                       "'2026-07-20T10:00:00+00:00')",
                       {id}));
    }
  }
  std::int64_t run(std::string_view sql, std::initializer_list<database::Value> values = {}) {
    auto conn = ok(pool->acquire());
    return ok(conn->execute(sql, values));
  }

  brisel_core::test_support::ScratchDir dir;
  std::shared_ptr<database::Pool> pool;
};

TEST_F(PendingJobs, BeginThenJobIdThenClear) {
  const auto started = *database::parse_rfc3339("2026-12-17T10:00:00.5Z");
  EXPECT_FALSE(pending::get(*pool, "m1"));
  ok(pending::begin(*pool, "m1", "/rec/audio.wav", started));
  auto row = pending::get(*pool, "m1");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->job_id);
  EXPECT_EQ(row->audio_path, "/rec/audio.wav");
  EXPECT_EQ(row->started_at, started);
  EXPECT_TRUE(database::parse_rfc3339(row->created_at));
  EXPECT_FALSE(pending::has_sent_job(*pool, "m1"));

  ok(pending::set_job_id(*pool, "m1", "job-1"));
  row = pending::get(*pool, "m1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->job_id, "job-1");
  EXPECT_EQ(row->audio_path, "/rec/audio.wav");
  EXPECT_EQ(row->started_at, started);
  EXPECT_TRUE(pending::has_sent_job(*pool, "m1"));

  // A new upload of the same meeting starts over.
  ok(pending::begin(*pool, "m1", "/rec/other.wav", std::nullopt));
  row = pending::get(*pool, "m1");
  EXPECT_FALSE(row->job_id);
  EXPECT_FALSE(row->started_at);

  pending::clear(*pool, "m1");
  EXPECT_FALSE(pending::get(*pool, "m1"));
  pending::clear(*pool, "m1");  // nothing to remove is fine
}

TEST_F(PendingJobs, JobIdOfAVanishedRowMakesANewOne) {
  ok(pending::set_job_id(*pool, "m2", "job-2"));
  auto row = pending::get(*pool, "m2");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->job_id, "job-2");
  EXPECT_FALSE(row->audio_path);
  EXPECT_FALSE(row->started_at);
}

TEST_F(PendingJobs, ListIsOldestFirstAndJobIdsSkipUploads) {
  run("INSERT INTO cloud_jobs (meeting_id, job_id, created_at, updated_at) VALUES ('m1', 'j1', '2026-12-17T10:00:02+00:00', 'x')");
  run("INSERT INTO cloud_jobs (meeting_id, job_id, created_at, updated_at) VALUES ('m2', NULL, '2026-12-17T10:00:01+00:00', 'x')");
  run("INSERT INTO cloud_jobs (meeting_id, job_id, created_at, updated_at, started_at) VALUES ('m3', 'j3', '2026-12-17T10:00:00+00:00', "
      "'x', 'not a time')");
  auto rows = pending::list(*pool);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].meeting_id, "m3");
  EXPECT_FALSE(rows[0].started_at);  // a damaged start time reads as none
  EXPECT_EQ(rows[1].meeting_id, "m2");
  EXPECT_EQ(rows[2].meeting_id, "m1");
  EXPECT_EQ(pending::job_ids(*pool), (std::vector<std::string>{"j3", "j1"}));

  // Deleting the meeting takes its row along.
  run("DELETE FROM meetings WHERE id = 'm1'");
  EXPECT_EQ(pending::job_ids(*pool), (std::vector<std::string>{"j3"}));
}

TEST_F(PendingJobs, ReadErrorsGiveNoRows) {
  run("DROP TABLE cloud_jobs");
  EXPECT_FALSE(pending::get(*pool, "m1"));
  EXPECT_TRUE(pending::list(*pool).empty());
  EXPECT_FALSE(pending::has_sent_job(*pool, "m1"));
  pending::clear(*pool, "m1");
  EXPECT_FALSE(pending::begin(*pool, "m1", "/a.wav", std::nullopt));
}

}  // namespace pending_jobs_integration_test
}  // namespace
