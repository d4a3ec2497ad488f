// Starting, following and cancelling the cloud job of a meeting, against a scripted service on a
// real database file and the manual clock; the cancel of a slow upload against the fake service
// on 127.0.0.1.
#include <fstream>
#include <future>

#include "cloud/client.h"
#include "cloud/job_follow.h"
#include "cloud/job_run.h"
#include "cloud/job_start.h"
#include "cloud/job_task.h"
#include "cloud/job_queue_fixture.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"

namespace {
namespace job_start_integration_test {

using namespace brisel_core;
using namespace brisel_core::test_support;
using namespace std::chrono_literals;
using cloud::JobState;
using cloud::processing::CloudError;
namespace jobs = cloud::jobs;
namespace pending = cloud::jobs::pending;

class JobStart : public JobQueueTest {
 protected:
  std::expected<bool, std::string> start(std::string_view id = "m1") { return jobs::start_job(*env, pool, id, {}); }
};

// Follows the attempt from PENDING to completed. The claim on the meeting is held from the moment
// start() returns until the task has ended, and the old failure text is cleared at the start, not
// at the end.
TEST_F(JobStart, TheRoadFromUploadToRelease) {
  service->statuses = {state(JobState::Queued), state(JobState::Transcribing), state(JobState::Done)};
  service->results = {one_line()};
  sql("UPDATE meetings SET transcription_error = 'old failure' WHERE id = 'm1'");

  ASSERT_EQ(start(), true);
  EXPECT_TRUE(jobs::is_in_flight("m1"));
  EXPECT_EQ(attempt_status(), "PENDING");
  EXPECT_EQ(failure_note(), std::nullopt);
  poll();  // the upload is answered and its id stored before the first wait ends
  EXPECT_EQ(pending::get(*pool, "m1")->job_id, "job-1");
  EXPECT_EQ(pending::get(*pool, "m1")->audio_path, (dir.path() / "m1" / "audio.wav").string());

  // A second start while the job runs changes nothing.
  sql("UPDATE meetings SET transcription_error = 'marker' WHERE id = 'm1'");
  // False means that a job is already running, which is not an error. The marker text shows that
  // such a start returns before it clears the failure note.
  EXPECT_EQ(start(), false);
  EXPECT_EQ(failure_note(), "marker");
  EXPECT_EQ(service->uploads_made(), 1);

  // Together with the poll above this makes three waits for three statuses, since a fresh job
  // waits before each look.
  poll();
  poll();
  // The task runs in the background, so the database and the events are read only after the host
  // reports it finished.
  ASSERT_TRUE(host->idle());
  EXPECT_EQ(service->deletes(), std::vector<std::string>{"job-1"}) << "released once, after the write-back";
  EXPECT_FALSE(pending::get(*pool, "m1"));
  EXPECT_FALSE(jobs::is_in_flight("m1"));
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcripts WHERE meeting_id = 'm1'"), 1);
  EXPECT_EQ(attempt_status(), "completed");
  EXPECT_EQ(host->payloads("retranscription-complete").size(), 1u);
}

// Two statuses need just one wait here: a followed job is looked at once straight away, whereas a
// fresh one waits first.
TEST_F(JobStart, ARowWithAJobIdIsFollowedWithoutAnUpload) {
  queued("m1", "job-7", "2026-07-20T10:00:00+00:00");
  sql("UPDATE meetings SET transcription_error = 'old failure' WHERE id = 'm1'");
  service->statuses = {state(JobState::Writing), state(JobState::Done)};
  service->results = {one_line()};

  ASSERT_EQ(start(), true);
  EXPECT_EQ(failure_note(), std::nullopt);
  EXPECT_TRUE(jobs::is_in_flight("m1"));
  poll();
  ASSERT_TRUE(host->idle());
  EXPECT_EQ(service->uploads_made(), 0);
  // The id comes from the stored row; the scripted service would have given job-1 to a new upload.
  EXPECT_EQ(service->deletes(), std::vector<std::string>{"job-7"});
  EXPECT_EQ(attempt_status(), "completed");
  const auto progress = host->payloads("retranscription-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["progressPercentage"], 40) << "a followed job shows no finer progress";
}

// A row without an id belongs to an upload that was never answered. There is nothing at the
// service to follow, so the start replaces the row and sends the recording again.
TEST_F(JobStart, ARowWithoutAJobIdUploadsAgain) {
  queued("m1", std::nullopt, "2026-07-20T10:00:00+00:00");
  service->statuses = {state(JobState::Done)};
  service->results = {one_line()};
  ASSERT_EQ(start(), true);
  EXPECT_NE(pending::get(*pool, "m1")->created_at, "2026-07-20T10:00:00+00:00") << "the row is written afresh";
  poll();
  ASSERT_TRUE(host->idle());
  EXPECT_EQ(service->uploads_made(), 1);
  EXPECT_FALSE(pending::get(*pool, "m1"));
}

// A refused start must leave no attempt, no pending row and no claim. A claim left behind would
// make later starts of that meeting answer that a job is already running.
TEST_F(JobStart, RefusalsWriteNothingAndLeaveNoClaim) {
  add_meeting("no-folder");
  sql("UPDATE meetings SET folder_path = NULL WHERE id = 'no-folder'");
  add_meeting("no-audio");
  // The folder is still recorded but the file is gone, which gets the same answer as having no
  // folder at all.
  std::filesystem::remove(dir.path() / "no-audio" / "audio.wav");
  struct Case {
    std::string id;
    std::string error;
  };
  for (const Case& c : {Case{"no-folder", "This session has no saved audio."}, Case{"no-audio", "This session has no saved audio."},
                        Case{"gone", "Session not found"}}) {
    EXPECT_EQ(start(c.id), std::unexpected(c.error)) << c.id;
    EXPECT_FALSE(jobs::is_in_flight(c.id));
    EXPECT_EQ(attempt_status(c.id), std::nullopt);
    EXPECT_FALSE(pending::get(*pool, c.id));
  }
  disconnect();
  // The meeting m1 has its audio, so only the missing connection can refuse it.
  EXPECT_EQ(start(), std::unexpected(std::string("Brisel Cloud is not connected.")));
  EXPECT_EQ(attempt_status(), std::nullopt);
}

// ---- Following a job already at the service ----

class AttachLoop : public JobQueueTest {
 protected:
  // Sets up by hand what the loop expects to find: a row with a job id, an attempt and the claim
  // on the meeting. The claim is moved into the loop, which holds it until it ends, so following
  // the same meeting again works only after the earlier loop is over.
  void follow() {
    queued("m1", "job-1", "2026-07-20T10:00:00+00:00");
    started = database::now_utc();
    ok(database::repositories::summary::SummaryProcessesRepository::create_or_reset_process(*pool, "m1", started));
    auto claim = jobs::FlightGuard::begin("m1");
    ASSERT_TRUE(claim);
    jobs::spawn_attach_loop(*env, pool, "m1", "job-1", std::move(*claim), started);
  }
  database::DateTimeUtc started;
};

// The looks fall at 0, 899, 902, 905, 1804 and 1807 s. The status at 902 s ends the first streak,
// and the second runs from 905 s: 899 s in at 1804 s is forgiven, 902 s in at 1807 s is not.
TEST_F(AttachLoop, UnreachableLooksAreForgivenFor900sOfAStreak) {
  // The last entry goes on answering once the list is used up, so it covers the three looks of the
  // second streak.
  service->statuses = {std::unexpected(kUnreachable), std::unexpected(kUnreachable), state(JobState::Queued), std::unexpected(kUnreachable)};
  follow();    // the first look fails: a streak begins
  poll(899s);  // 899 s into it: still forgiven
  poll(3s);    // a status ends it
  poll(3s);    // a second streak begins
  poll(899s);
  EXPECT_TRUE(jobs::is_in_flight("m1"));
  poll(3s);
  ASSERT_TRUE(host->idle());
  const std::string text =
      "Brisel Cloud could not process the recording (Could not reach Brisel Cloud: Connection refused). The recording is saved on this "
      "device. Trying again sends the whole recording again.";
  EXPECT_EQ(failure_note(), text);
  EXPECT_EQ(attempt_status(), "failed");
  EXPECT_TRUE(pending::has_sent_job(*pool, "m1")) << "kept for a later resume";
  EXPECT_FALSE(jobs::is_in_flight("m1"));
}

TEST_F(AttachLoop, OtherErrorsFailAtOnceAndALostConnectionStopsQuietly) {
  // An HTTP error from the service ends this loop at the first look, with no wait, while run_job
  // forgives the same kind of error for 900 s.
  service->statuses = {std::unexpected(CloudError::service("HTTP 500"))};
  follow();
  ASSERT_TRUE(host->idle());
  EXPECT_EQ(failure_note(), "Brisel Cloud could not process the recording (HTTP 500). The recording is saved on this device. Trying again sends "
                            "the whole recording again.");
  // The row stays after this failure as well, so the job can still be followed later.
  EXPECT_TRUE(pending::has_sent_job(*pool, "m1"));

  // Clears the first half's row and note, so that what is checked below comes from the second
  // loop.
  sql("DELETE FROM cloud_jobs");
  sql("UPDATE meetings SET transcription_error = NULL");
  service->answer_statuses({state(JobState::Transcribing)});
  follow();
  ASSERT_TRUE(clock->await_waiters(1));  // it has looked once and waits
  // The connection goes away during the wait, and the loop finds out only when it is about to look
  // again.
  disconnect();
  clock->advance(3s);
  ASSERT_TRUE(host->idle());
  EXPECT_EQ(failure_note(), std::nullopt);
  EXPECT_TRUE(pending::has_sent_job(*pool, "m1"));
  // A lost connection is not a failure of the job: no note is written and the attempt stays open,
  // but the claim is given back so that a later start can take up the row.
  EXPECT_EQ(attempt_status(), "PENDING");
  EXPECT_FALSE(jobs::is_in_flight("m1"));
}

TEST_F(AttachLoop, ACancelSeenAfterTheWaitRemovesTheJob) {
  service->statuses = {state(JobState::Transcribing)};
  follow();
  ASSERT_TRUE(clock->await_waiters(1));
  // The loop holds the claim, so this call only raises its flag. The loop reads the flag after its
  // wait and then does the deleting and the recording.
  jobs::cancel_job(*env, pool, "m1");
  EXPECT_TRUE(pending::get(*pool, "m1")) << "the running loop cleans up, not the command";
  poll();
  ASSERT_TRUE(host->idle());
  EXPECT_EQ(service->deletes(), std::vector<std::string>{"job-1"});
  EXPECT_FALSE(pending::get(*pool, "m1"));
  EXPECT_EQ(failure_note(), kCancelledText);
  EXPECT_EQ(host->payloads("retranscription-error").size(), 1u);
}

// ---- One look at a job ----

TEST_F(JobQueueTest, SettlingEachEndOfAJob) {
  using Kind = jobs::SettleAnswer::Kind;
  const std::string gone = std::string(jobs::kGoneText);
  struct Case {
    const char* name;
    std::expected<cloud::JobStatus, CloudError> status;
    std::expected<cloud::JobResult, CloudError> result;
    Kind kind;
    std::optional<std::string> note;
    bool row_kept;
    std::vector<std::string> deleted;
  };
  // A missing job or an expired result gives the gone text, and "EXPIRED" shows that the case of
  // the letters does not matter. Other reasons are trimmed before they go into the sentence, so "
  // too short " appears as "too short". Only a finished job is deleted at the service; the ended
  // ones just lose their row.
  const Case cases[] = {
      {"running", state(JobState::Writing), one_line(), Kind::Running, std::nullopt, true, {}},
      {"done", state(JobState::Done), one_line(), Kind::Finished, std::nullopt, false, {"job-1"}},
      {"done, result unreachable", state(JobState::Done), std::unexpected(kUnreachable), Kind::Error, std::nullopt, true, {}},
      {"done, result expired", state(JobState::Done), std::unexpected(CloudError::service("Result EXPIRED")), Kind::Ended, gone, false, {}},
      {"status: no such job", std::unexpected(CloudError::service("no such job")), one_line(), Kind::Ended, gone, false, {}},
      {"failed with a result", state(JobState::Failed), one_line(), Kind::Ended,
       "Brisel Cloud could not process the recording (The write-up failed). The recording is saved on this device. Trying again sends the "
       "whole recording again.",
       false, {}},
      {"failed with a reason", state(JobState::Failed), std::unexpected(CloudError::service(" too short ")), Kind::Ended,
       "Brisel Cloud could not process the recording (too short). The recording is saved on this device. Trying again sends the whole "
       "recording again.",
       false, {}},
      {"cancelled there", state(JobState::Cancelled), one_line(), Kind::Ended, kCancelledText, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the same state, since an earlier one may have left a row, a
    // transcript or a note.
    sql("DELETE FROM cloud_jobs");
    sql("DELETE FROM transcripts");
    sql("UPDATE meetings SET transcription_error = NULL");
    queued("m1", "job-1", "2026-07-20T10:00:00+00:00");
    service = std::make_shared<ScriptedService>();
    service->statuses = {c.status};
    service->results = {c.result};
    const auto answer = jobs::settle_job(*service, *env, pool, "m1", "job-1", std::nullopt);
    EXPECT_EQ(answer.kind, c.kind);
    EXPECT_EQ(failure_note(), c.note);
    EXPECT_EQ(pending::get(*pool, "m1").has_value(), c.row_kept);
    EXPECT_EQ(service->deletes(), c.deleted);
  }
}

// ---- Cancel ----

TEST_F(JobQueueTest, CancelWithoutARunningJob) {
  // Never had a job: nothing happens.
  jobs::cancel_job(*env, pool, "m1");
  // With neither a claim nor a row there is nothing to cancel, so not even an event is sent.
  EXPECT_TRUE(host->events.empty());
  EXPECT_EQ(failure_note(), std::nullopt);

  // A job sent in an earlier run: removed at the service and here.
  queued("m1", "job-1", "2026-07-20T10:00:00+00:00");
  jobs::cancel_job(*env, pool, "m1");
  EXPECT_EQ(service->deletes(), std::vector<std::string>{"job-1"});
  EXPECT_FALSE(pending::get(*pool, "m1"));
  EXPECT_EQ(failure_note(), kCancelledText);
  ASSERT_EQ(host->payloads("outcome-failed").size(), 1u);
  EXPECT_EQ(host->payloads("outcome-failed")[0]["error"], kCancelledText);
  EXPECT_EQ(host->payloads("retranscription-error")[0]["error"], kCancelledText);

  // Without a connection the row goes all the same, and the service hears nothing.
  queued("m1", "job-2", "2026-07-20T10:00:00+00:00");
  // Cleared so that the text read at the end must come from this second cancel.
  sql("UPDATE meetings SET transcription_error = NULL");
  disconnect();
  jobs::cancel_job(*env, pool, "m1");
  // The list still holds the deletion from the step before; job-2 was not added to it.
  EXPECT_EQ(service->deletes(), std::vector<std::string>{"job-1"});
  EXPECT_FALSE(pending::get(*pool, "m1"));
  EXPECT_EQ(failure_note(), kCancelledText);
}

TEST_F(JobQueueTest, CancelWhileAnotherTaskHoldsTheClaimOnlyFlagsIt) {
  queued("m1", "job-1", "2026-07-20T10:00:00+00:00");
  // Stands for any task that has claimed the meeting. Cleaning up is left to the holder, so a
  // cancel touches neither the row, the service nor the events while the claim is held.
  auto rewrite = jobs::FlightGuard::begin("m1");
  ASSERT_TRUE(rewrite);
  jobs::cancel_job(*env, pool, "m1");
  EXPECT_TRUE(rewrite->flag()->load());
  EXPECT_TRUE(pending::get(*pool, "m1"));
  EXPECT_TRUE(service->deletes().empty());
  EXPECT_TRUE(host->events.empty());
  EXPECT_EQ(failure_note(), std::nullopt);
}

TEST_F(JobQueueTest, CancelDuringASlowUploadClosesItAndRecordsTheFailureOnce) {
  FakeCloud fake;
  // Swaps the scripted service for the real HTTP client, because only a real transfer can show
  // that a cancel closes the connection.
  env->processor_gate = [&](const std::shared_ptr<database::Pool>&) {
    return std::make_shared<cloud::client::HttpCloudProcessor>(fake.base_url(), "tok");
  };
  fake.hold_uploads();
  ASSERT_EQ(jobs::start_job(*env, pool, "m1", {}), true);
  EXPECT_TRUE(brisel_core::test_support::eventually([&] { return fake.held_uploads() > 0; })) << "the upload never reached the service";
  ASSERT_EQ(fake.held_uploads(), 1);

  jobs::cancel_job(*env, pool, "m1");
  // The upload itself does not wait on the clock. The timer awaited here belongs to the watcher
  // that looks at the cancel flag, and it must exist before the clock moves.
  ASSERT_TRUE(clock->await_timers(1));
  clock->advance(jobs::kCancelWatch);  // the watcher sees the flag
  const bool ended = host->idle();
  // Read before the uploads are released, or it could not show that the client left while the
  // service was still holding the body.
  const int still_held = fake.held_uploads();
  // Released before the assertion, so that a failed test does not leave the service holding the
  // upload.
  fake.release_uploads();
  ASSERT_TRUE(ended) << "the cancel did not end the upload";
  EXPECT_EQ(still_held, 1) << "the service still holds the body; the client went away first";
  EXPECT_EQ(host->payloads("outcome-failed").size(), 1u);
  EXPECT_EQ(host->payloads("retranscription-error").size(), 1u);
  EXPECT_FALSE(pending::get(*pool, "m1"));
  EXPECT_EQ(failure_note(), kCancelledText);
  EXPECT_EQ(attempt_status(), "failed");
}

}  // namespace job_start_integration_test
}  // namespace
