// The resume pass over the rows an earlier run left in `cloud_jobs`, against a scripted service on
// a real database file and the manual clock (whose calendar time the rows' ages are measured by).
#include <future>

#include "cloud/job_queue_fixture.h"
#include "cloud/resume.h"

namespace {
namespace resume_integration_test {

using namespace brisel_core;
using namespace brisel_core::test_support;
using namespace std::chrono_literals;
using cloud::JobState;
namespace jobs = cloud::jobs;
namespace pending = cloud::jobs::pending;
using Report = jobs::ResumeReport;

// Each test leaves rows in the jobs table, scripts the service's answers and compares the report
// of one or more passes. In a report, pending counts the rows found, while finished, failed and
// still_running count what became of them; a row that could not be checked appears in pending
// alone. A job that is still running gets a follow-up which outlives the pass and waits on the
// manual clock. Such tests first wait for the follow-up to reach the clock, then change the
// script, and only then move time on.
class Resume : public JobQueueTest {
 protected:
  // Ages count back from the manual clock, so a row is exactly this old until a test advances the
  // clock.
  std::string ago(std::chrono::minutes span) {
    return database::to_db_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now() - span));
  }
  Report pass() { return jobs::resume_pending(pool, *env); }
};

TEST_F(Resume, AnEmptyQueueAnswersZeros) {
  const Report report = pass();
  EXPECT_EQ(report, Report{});
  // The JSON object sorts its keys, so the text is stable; still_running goes out as stillRunning.
  EXPECT_EQ(nlohmann::json(report).dump(), R"({"failed":0,"finished":0,"pending":0,"stillRunning":0})");
}

TEST_F(Resume, OnePassAtATime) {
  queued("m1", "job-1", ago(1h));
  service->statuses = {state(JobState::Done)};
  service->results = {one_line()};
  // The first promise tells that the pass has reached the service, the second lets it go on.
  std::promise<void> entered, go_on;
  // The callback is kept in a std::function, which must be copyable; a shared future is, a plain
  // one is not.
  auto released = go_on.get_future().share();
  service->before_status = [&, released] {
    // A promise can be set only once, so a second status request in this test would throw.
    entered.set_value();
    released.wait();
  };
  // Without the async policy the pass could be deferred until get(), and the wait below would
  // never end.
  auto first = std::async(std::launch::async, [&] { return pass(); });
  entered.get_future().wait();
  // A non-fatal check on purpose: returning here would destroy the future of a pass that is still
  // blocked, and its destructor would wait forever.
  EXPECT_EQ(pass(), Report{}) << "a pass while one runs";
  EXPECT_TRUE(pending::get(*pool, "m1"));
  go_on.set_value();
  EXPECT_EQ(first.get(), (Report{.pending = 1, .finished = 1}));
  EXPECT_FALSE(pending::get(*pool, "m1"));
  EXPECT_EQ(service->deletes(), std::vector<std::string>{"job-1"});
}

TEST_F(Resume, RowsOf73HoursAreGivenUpWithoutTheService) {
  for (const char* id : {"old", "young", "unparsable"}) add_meeting(id);
  queued("old", "job-1", ago(73h));
  // One minute short of the limit: 72 h 59 min is still followed, 73 h is not.
  queued("young", "job-2", ago(72h + 59min));
  queued("unparsable", "job-3", "yesterday");
  service->statuses = {state(JobState::Queued)};
  const Report report = pass();
  EXPECT_EQ(report, (Report{.pending = 3, .failed = 1, .still_running = 2}));
  EXPECT_EQ(failure_note("old"), std::string(jobs::kTooOldText));
  EXPECT_FALSE(pending::get(*pool, "old"));
  EXPECT_TRUE(pending::get(*pool, "young"));
  EXPECT_TRUE(pending::get(*pool, "unparsable")) << "a time that does not parse is never too old";
  // The two follow-ups end with the service's cancel.
  ASSERT_TRUE(clock->await_waiters(2));
  // The script is changed while both follow-ups wait; otherwise their next question would be
  // answered with Queued again and they would carry on.
  service->answer_statuses({state(JobState::Cancelled)});
  clock->advance(3s);
}

TEST_F(Resume, WithoutAConnectionOnlyTooOldRowsAreGivenUp) {
  add_meeting("recent");
  queued("m1", "job-1", ago(80h));
  // This row has no job id, which with a connection would get it given up as interrupted. Without
  // one it is left for a later pass.
  queued("recent", std::nullopt, ago(2h));
  disconnect();
  QueueLog log;
  EXPECT_EQ(pass(), (Report{.pending = 2, .failed = 1}));
  EXPECT_TRUE(log.has("Cloud jobs are waiting, but Brisel Cloud is not connected"));
  EXPECT_EQ(failure_note("m1"), std::string(jobs::kTooOldText));
  EXPECT_TRUE(pending::get(*pool, "recent"));
  EXPECT_EQ(failure_note("recent"), std::nullopt);
  EXPECT_EQ(service->statuses_asked(), 0);
}

TEST_F(Resume, AnInterruptedUploadIsGivenUp) {
  queued("m1", std::nullopt, ago(1h));
  EXPECT_EQ(pass(), (Report{.pending = 1, .failed = 1}));
  EXPECT_EQ(failure_note(), std::string(jobs::kInterruptedText));
  EXPECT_FALSE(pending::get(*pool, "m1"));
  EXPECT_EQ(service->statuses_asked(), 0);
}

TEST_F(Resume, AJobStillWritingIsFollowedAfterThePassAnswers) {
  queued("m1", "job-1", ago(1h));
  ok(database::repositories::summary::SummaryProcessesRepository::create_or_reset_process(*pool, "m1", database::now_utc()));
  // The attempt starts out failed, so the PENDING below shows that the pass opened it again for
  // the running job.
  sql("UPDATE summary_processes SET status = 'failed' WHERE meeting_id = 'm1'");
  service->statuses = {state(JobState::Writing)};
  service->results = {one_line()};
  EXPECT_EQ(pass(), (Report{.pending = 1, .still_running = 1}));
  EXPECT_EQ(attempt_status(), "PENDING");
  EXPECT_TRUE(jobs::is_in_flight("m1"));
  // The row is counted but not touched, so a second pass starts no second follow-up for the same
  // job.
  EXPECT_EQ(pass(), (Report{.pending = 1})) << "its follow-up holds the meeting";

  ASSERT_TRUE(clock->await_waiters(1));
  service->answer_statuses({state(JobState::Done)});
  poll();
  ASSERT_TRUE(host->idle());
  EXPECT_FALSE(pending::get(*pool, "m1"));
  EXPECT_EQ(attempt_status(), "completed");
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcripts WHERE meeting_id = 'm1'"), 1);
}

TEST_F(Resume, ANetworkErrorCountsNowhere) {
  queued("m1", "job-1", ago(1h));
  service->statuses = {std::unexpected(kUnreachable)};
  QueueLog log;
  EXPECT_EQ(pass(), (Report{.pending = 1}));
  EXPECT_TRUE(pending::get(*pool, "m1"));
  EXPECT_EQ(failure_note(), std::nullopt);
  EXPECT_TRUE(log.has("Cloud job job-1 could not be checked yet: " + kUnreachable.display()));
  // The claim is given back after the error, so a later pass can try this job again.
  EXPECT_FALSE(jobs::is_in_flight("m1"));
}

TEST_F(Resume, AFinishedJobOfADeletedMeetingIsReleased) {
  {
    auto conn = ok(pool->acquire());
    // The row refers to no meeting, which the foreign key would refuse. The setting belongs to the
    // connection, so it is switched back on before the connection returns to the pool.
    ok(conn->execute("PRAGMA foreign_keys = OFF"));
    ok(conn->execute("INSERT INTO cloud_jobs (meeting_id, job_id, created_at, updated_at) VALUES ('deleted', 'job-1', ?, ?)", {ago(1h), ago(1h)}));
    ok(conn->execute("PRAGMA foreign_keys = ON"));
  }
  service->statuses = {state(JobState::Done)};
  service->results = {one_line()};
  QueueLog log;
  EXPECT_EQ(pass(), (Report{.pending = 1, .failed = 1}));
  EXPECT_TRUE(log.has("Cloud job job-1 finished for a meeting that is gone (Session not found)"));
  // The result has nowhere to go, but the job is still deleted at the service and the row removed,
  // so no later pass meets it again.
  EXPECT_EQ(service->deletes(), std::vector<std::string>{"job-1"});
  EXPECT_FALSE(pending::get(*pool, "deleted"));
}

}  // namespace resume_integration_test
}  // namespace
