// The shell's side of the cloud job queue: the job hooks that send a meeting's one-time
// "transcription.completed" webhook (to a receiver on 127.0.0.1), their start-up install, and the
// cancel and resume commands through the real dispatcher.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "cloud/jobs.h"
#include "database/manager.h"
#include "log/log.h"
#include "platform/instance_lock.h"
#include "record_flow/cloud_process.h"
#include "secrets/secret_store.h"
#include "database/state.h"
#include "summary/env.h"
#include "sync/process_state.h"
#include "support/command_harness.h"
#include "support/raw_receiver.h"
#include "webhooks/dispatcher.h"

namespace {
namespace cloud_process_integration_test {

using nlohmann::json;
using namespace app_lib;
using brisel_core::test_support::RawReceiver;
namespace jobs = brisel_core::cloud::jobs;

// A cancel raises two events, retranscription-error and outcome-failed, and both must carry
// exactly this text.
const std::string kCancelled = "Cancelled. The recording is saved on this device. Trying again sends the whole recording again.";

class CloudProcess : public ::testing::Test {
 protected:
  // The sink is set last, so lines logged while the database opens and the dispatcher is installed
  // don't reach `logged`. A failed open ends the set-up there, and GoogleTest then skips the
  // case's body.
  void SetUp() override {
    h.use_memory_secrets();
    db = h.open_database();
    ASSERT_TRUE(db);
    webhooks::install_dispatch(h.app());
    brisel_core::log::set_sink([this](brisel_core::log::Level, std::string_view, std::string_view message) {
      // Hooks may run on several threads at once and log from each of them, so the list is written
      // under the mutex.
      std::lock_guard lock(log_mutex);
      logged.emplace_back(message);
    });
  }
  // The sink holds `this`, so it has to go before the fixture's members do. The job hooks outlive
  // a case as well: clearing them keeps one case's install from reaching the next.
  void TearDown() override {
    brisel_core::log::set_sink(nullptr);
    jobs::set_job_hooks(nullptr);
  }
  // Binds the values to the question marks in order. A failed ASSERT here returns only from this
  // helper, so the case records the failure but carries on.
  void sql(const std::string& statement, std::initializer_list<brisel_core::database::Value> values = {}) {
    auto conn = *db->pool()->acquire();
    auto done = conn->execute(statement, values);
    ASSERT_TRUE(done) << done.error().display();
  }
  // Derives the other ids from the meeting's: "m1" gets the speaker "m1-s" and the transcript line
  // "m1-t". The speaker goes in before the line that refers to it, and that single line is why a
  // payload is expected to hold one speaker segment.
  void add_meeting(const std::string& id) {
    sql("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, 'T', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00')", {id});
    sql("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES (?, 'Ada', '2026-07-20T10:00:00+00:00', "
        "'2026-07-20T10:00:00+00:00')",
        {id + "-s"});
    sql("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, speaker_id) VALUES (?, ?, 'Hi', "
        "'00:00', 0, 1, ?)",
        {id + "-t", id, id + "-s"});
  }
  // The hook marks a meeting as sent by filling this column. Both NULL and a failed read count as
  // not claimed.
  bool claimed(const std::string& id) {
    auto conn = *db->pool()->acquire();
    auto at = conn->fetch_one<std::optional<std::string>>("SELECT transcription_webhook_dispatched_at AS v FROM meetings WHERE id = ?", {id},
                                                          [](const brisel_core::database::Row& r) { return r.optional_text("v"); });
    return at && *at;
  }
  // Matches on the beginning only, because the rest of a line varies with the meeting id or the
  // database's error text.
  std::size_t logged_starting(std::string_view prefix) {
    std::lock_guard lock(log_mutex);
    return static_cast<std::size_t>(std::count_if(logged.begin(), logged.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  // Subscribes the receiver through the real command. Full content is asked for because the cases
  // read the transcript text and speaker segments from the body.
  void listen(const RawReceiver& receiver) {
    ASSERT_TRUE(h.call("api_create_webhook", {{"url", receiver.url()}, {"eventTypes", {"transcription.completed"}}, {"payloadMode", "full_content"}}));
  }
  // Makes a new environment on each call, which takes the hooks set at that moment. Call it after
  // install() to get the real ones.
  jobs::JobEnv env() { return record_flow::cloud_process::job_env(h.app()); }

  // The deliveries go to this case's application; the one there before is put back at its end.
  brisel_core::process_state::Scope kept_dispatch;
  // Declared after `kept_dispatch` and therefore destroyed before it: the earlier dispatch state
  // comes back only once this application is gone.
  test_support::CommandHarness h;
  std::shared_ptr<brisel_core::database::DatabaseManager> db;
  std::mutex log_mutex;
  std::vector<std::string> logged;
};

TEST_F(CloudProcess, HooksSendNothingBeforeTheInstall) {
  RawReceiver receiver({{200, "", ""}});
  listen(receiver);
  add_meeting("m1");
  jobs::set_job_hooks(nullptr);
  // Made while no hooks are set, yet its `hooks` can still be called through: the call below has
  // no effect instead of failing.
  const jobs::JobEnv before = env();
  before.hooks->transcription_completed(db->pool(), "m1");
  EXPECT_FALSE(claimed("m1"));

  record_flow::cloud_process::install();
  before.hooks->transcription_completed(db->pool(), "m1");
  EXPECT_FALSE(claimed("m1")) << "an environment keeps the hooks it was made with";
  env().hooks->transcription_completed(db->pool(), "m1");
  EXPECT_TRUE(claimed("m1"));
  // The claim can be read as soon as the hook returns, while the delivery arrives on its own time
  // and has to be waited for.
  ASSERT_TRUE(receiver.await_requests(1));
  const json payload = json::parse(receiver.requests()[0].body);
  EXPECT_EQ(payload["diarization_status"], "completed");
  EXPECT_EQ(payload["speaker_segments"].size(), 1u);
}

TEST_F(CloudProcess, ConcurrentHooksOfOneMeetingSendOnce) {
  RawReceiver receiver({{200, "", ""}});
  listen(receiver);
  record_flow::cloud_process::install();
  const jobs::JobEnv job = env();
  // 15 meetings with 4 callers each make 60 calls: 15 win the claim and send, and the other 45
  // each log that they skipped.
  constexpr int kMeetings = 15, kCallers = 4;
  for (int m = 0; m < kMeetings; ++m) {
    const std::string id = "m" + std::to_string(m);
    add_meeting(id);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) callers.emplace_back([&] { job.hooks->transcription_completed(db->pool(), id); });
    // Joining within the same pass matters: the threads hold `id` by reference, and it ends with
    // this iteration.
    for (auto& t : callers) t.join();
    EXPECT_TRUE(claimed(id));
  }
  ASSERT_TRUE(receiver.await_requests(kMeetings));
  EXPECT_EQ(logged_starting("Skipping transcription.completed dispatch for meeting"), std::size_t(kMeetings * (kCallers - 1)));
  EXPECT_EQ(receiver.requests().size(), std::size_t(kMeetings));
}

TEST_F(CloudProcess, AMissingMeetingOrUnreadableSpeakers) {
  RawReceiver receiver({{200, "", ""}});
  listen(receiver);
  record_flow::cloud_process::install();
  // Set-up may have logged lines already, so the check compares against this count. The lock is
  // released before the hook runs, since the sink takes the same mutex and would otherwise block
  // on it.
  const std::size_t before = [&] {
    std::lock_guard lock(log_mutex);
    return logged.size();
  }();
  env().hooks->transcription_completed(db->pool(), "gone");
  {
    std::lock_guard lock(log_mutex);
    EXPECT_EQ(logged.size(), before) << "a deleted meeting is skipped without a word";
  }

  add_meeting("m1");
  // Renaming the table makes the speaker query fail while the meeting stays readable. The webhook
  // must still go out with its text, only without the speaker segments.
  sql("ALTER TABLE speakers RENAME TO speakers_away");
  env().hooks->transcription_completed(db->pool(), "m1");
  ASSERT_TRUE(receiver.await_requests(1));
  const json payload = json::parse(receiver.requests()[0].body);
  EXPECT_FALSE(payload.contains("speaker_segments"));
  EXPECT_EQ(payload["transcript_text"], "Hi");
  EXPECT_EQ(logged_starting("Failed to load speaker names for webhook dispatch: "), 1u);
  sql("ALTER TABLE speakers_away RENAME TO speakers");
}

TEST_F(CloudProcess, CancelAndResumeCommands) {
  // A job sent by an earlier run, while no connection is stored: only the row goes.
  add_meeting("m1");
  // The current time keeps this job from being given up for its age, so only the cancel can remove
  // it.
  sql("INSERT INTO cloud_jobs (meeting_id, job_id, created_at, updated_at) VALUES ('m1', 'job-1', ?, ?)",
      {brisel_core::database::to_db_text(brisel_core::database::now_utc()), brisel_core::database::to_db_text(brisel_core::database::now_utc())});
  // Success is a null reply; the page learns of the cancel through the events checked below.
  auto cancelled = h.call("api_cloud_cancel_job", {{"meetingId", "m1"}});
  ASSERT_TRUE(cancelled) << cancelled.error().dump();
  EXPECT_EQ(*cancelled, nullptr);
  auto failed = h.wait_for_event("retranscription-error");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload["error"], kCancelled);
  EXPECT_EQ(h.wait_for_event("outcome-failed")->payload["error"], kCancelled);

  // A row queued days ago is given up even without a connection.
  sql("INSERT INTO cloud_jobs (meeting_id, job_id, created_at, updated_at) VALUES ('m1', 'job-2', '2026-07-20T10:00:00+00:00', "
      "'2026-07-20T10:00:00+00:00')");
  auto report = h.call("api_cloud_resume_pending");
  ASSERT_TRUE(report) << report.error().dump();
  // One pending row, not two, also shows that the cancel above removed job-1.
  EXPECT_EQ(*report, (json{{"pending", 1}, {"finished", 0}, {"failed", 1}, {"stillRunning", 0}}));
}

// A copy started without the data folder's lock may run beside the copy whose jobs these are
// (uploading, or followed there): its passes, at its start, on coming to the front or asked by a
// page, leave every pending job as it is. The copy that holds the lock takes them up.
TEST_F(CloudProcess, ACopyWithoutTheLockLeavesPendingJobsToTheCopyThatHoldsIt) {
  add_meeting("m1");
  // No job id yet, as for a meeting whose upload has not finished. The old date makes the row one
  // that a pass with the lock gives up.
  sql("INSERT INTO cloud_jobs (meeting_id, job_id, created_at, updated_at) VALUES ('m1', NULL, '2026-07-20T10:00:00+00:00', "
      "'2026-07-20T10:00:00+00:00')");
  auto rows = [&] {
    auto conn = *db->pool()->acquire();
    // value() throws if the query fails, so a broken read can't pass for an empty table.
    return conn->fetch_one<std::int64_t>("SELECT count(*) AS n FROM cloud_jobs", {}, [](const brisel_core::database::Row& r) { return r.integer("n"); })
        .value();
  };
  {
    platform::instance_lock::WithoutLockScope without_lock;
    auto report = h.call("api_cloud_resume_pending");
    ASSERT_TRUE(report) << report.error().dump();
    EXPECT_EQ(*report, (json{{"pending", 0}, {"finished", 0}, {"failed", 0}, {"stillRunning", 0}}));
    // The direct call must hold back just as the command does; a default report has zero in each
    // count.
    EXPECT_EQ(record_flow::cloud_process::resume_pending(h.app()), jobs::ResumeReport{});
    EXPECT_EQ(rows(), 1);
  }
  // The scope has ended, so the lock is the only thing that changed: the same row is now given up,
  // counted as failed and deleted.
  auto report = h.call("api_cloud_resume_pending");
  ASSERT_TRUE(report) << report.error().dump();
  EXPECT_EQ((*report)["failed"], 1);
  EXPECT_EQ(rows(), 0);
}

// No database is opened here. Resuming then reports that there is nothing to do, while cancelling
// is an error.
TEST(CloudProcessCommands, WithoutTheDatabase) {
  test_support::CommandHarness h;
  auto report = h.call("api_cloud_resume_pending");
  ASSERT_TRUE(report) << report.error().dump();
  EXPECT_EQ(*report, (json{{"pending", 0}, {"finished", 0}, {"failed", 0}, {"stillRunning", 0}}));
  EXPECT_FALSE(h.call("api_cloud_cancel_job", {{"meetingId", "m1"}}));
}

}  // namespace cloud_process_integration_test
}  // namespace
