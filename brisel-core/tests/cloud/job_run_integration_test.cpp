// The submit-and-poll driver of a cloud job against a scripted service, on a real database file
// and the manual clock: the job id remembered at once, the 3 s polls, the 900 s budget for service
// errors per streak, the ends of a job, cancelling, and how a failure settles the job's row.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "cloud/job_run.h"
#include "cloud/pending.h"
#include "cloud/seams.h"
#include "database/migrator.h"
#include "database/repositories/recording_extras.h"
#include "cloud/scripted_service.h"
#include "support/db_ok.h"
#include "support/scratch_dir.h"

namespace {
namespace job_run_integration_test {

using namespace brisel_core;
using namespace std::chrono_literals;
using cloud::JobHandle;
using cloud::JobResult;
using cloud::JobState;
using cloud::JobStatus;
using cloud::processing::CloudError;
namespace jobs = cloud::jobs;
namespace pending = cloud::jobs::pending;

using test_support::ok;

// The same refusal serves as a failed poll and as a failed upload, so those two tests differ only
// in how far the job had got when the service went away.
const CloudError kRefused = CloudError::unreachable("Connection refused");

using ScriptedService = test_support::ScriptedService;

JobStatus status_of(JobState s, double until = 0) { return {s, until}; }

// One line and no write-up: enough for a run to succeed, and it gives exactly one line in the
// output or one row in transcripts to count.
JobResult transcript_only() {
  JobResult result;
  result.transcript.push_back({0, 2, "Hello", std::nullopt});
  return result;
}

// The run works on its own thread while the test thread moves the manual clock, so nothing happens
// between polls until a test calls after(). The future comes from std::async and waits for its
// thread when destroyed, so a run held in a test's local variable cannot outlive the fixture
// members it uses.
class JobRun : public ::testing::Test {
 protected:
  void SetUp() override {
    database::PoolOptions options;
    // The scratch folder starts without a database, so the pool has to create the file.
    options.connection.create = true;
    pool = ok(database::Pool::open((dir.path() / "db.sqlite").string(), options));
    auto conn = ok(pool->acquire());
    ok(database::run_migrations(*conn, database::migrations()));
    // settle_failure writes its text into this row, where failure_note() reads it back.
    ok(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'M', '2026-07-20T10:00:00+00:00', "
                     "'2026-07-20T10:00:00+00:00')"));
    // The pending row starts without a job id. The run adds the id once the upload is answered,
    // and what remains of the row afterwards is what the tests check.
    ok(pending::begin(*pool, "m1", "/rec/audio.wav", std::nullopt));
  }

  // Starts the run on its own thread; the answer comes through the future.
  std::future<std::expected<jobs::JobOutput, CloudError>> start(double duration = 0) {
    // The async policy matters: a deferred run would not start until get(), and after() would look
    // for a waiter that never comes.
    return std::async(std::launch::async, [this, duration] {
      jobs::JobInput input;
      input.audio_path = "/rec/audio.wav";
      return jobs::run_job(service, input, duration, jobs::flag_cancelled(flag), pool, "m1",
                           [this](double until, double d) {
                             // The callback runs on the run's thread. Tests read the list only
                             // after get(), which orders that read after the last write.
                             std::lock_guard lock(progress_mutex);
                             percentages.push_back(jobs::cloud_progress_percentage(until, d));
                           },
                           {.clock = clock, .cancel = &cancel});
    });
  }
  // Lets the run's next 3 s wait end after `span`.
  void after(std::chrono::seconds span, int line = __builtin_LINE()) {
    // The clock may move only once the run is waiting, because time advanced earlier would not
    // count towards a wait that begins later. A failed assertion leaves this helper but not the
    // calling test, so the message carries the caller's line, which the default argument picks up
    // at the call.
    ASSERT_TRUE(clock->await_waiters(1)) << "called at line " << line;
    clock->advance(span);
  }
  std::int64_t sql(std::string_view text, std::initializer_list<database::Value> values = {}) {
    auto conn = ok(pool->acquire());
    return ok(conn->execute(text, values));
  }
  // Empty when the column is NULL, which is how a test sees that no failure was recorded.
  std::optional<std::string> failure_note() {
    auto conn = ok(pool->acquire());
    return ok(conn->fetch_one<std::optional<std::string>>("SELECT transcription_error FROM meetings WHERE id = 'm1'", {},
                                                          [](const database::Row& row) { return row.optional_text("transcription_error"); }));
  }

  brisel_core::test_support::ScratchDir dir;
  std::shared_ptr<database::Pool> pool;
  std::shared_ptr<sync::ManualClock> clock = std::make_shared<sync::ManualClock>();
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  // Shared with the run and atomic, since the test thread sets it while the run's thread reads it.
  jobs::CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
  sync::CancelToken cancel;
  std::mutex progress_mutex;
  std::vector<std::uint32_t> percentages;
};

TEST(JobProgress, PercentageFollowsTheShareTranscribed) {
  struct Case {
    double until, duration;
    std::uint32_t percent;
  };
  // The share transcribed is mapped onto 10 to 80: 300 of 600 s is one half, so 10 + 70 * 0.5 =
  // 45. The share is held between 0 and 1, so 900 of 600 gives 80 and -5 gives 10. A length of
  // zero or less, or a time that is not a number, yields no share and stays at 10.
  for (const Case& c : {Case{300, 600, 45}, Case{0, 600, 10}, Case{900, 600, 80}, Case{-5, 600, 10}, Case{300, 0, 10},
                        Case{300, -1, 10}, Case{std::nan(""), 600, 10}}) {
    EXPECT_EQ(jobs::cloud_progress_percentage(c.until, c.duration), c.percent) << c.until << " of " << c.duration;
  }
}

TEST_F(JobRun, TheRoadRemembersTheJobPollsAndLeavesTheServiceJobForRelease) {
  // One status for each of the four polls below. With a length of 600 s they report 10, 45, 80 and
  // 80 percent.
  service->statuses = {status_of(JobState::Queued), status_of(JobState::Transcribing, 300), status_of(JobState::Writing, 600), status_of(JobState::Done, 600)};
  service->results = {transcript_only()};
  auto run = start(600);
  for (int poll = 0; poll < 4; ++poll) {
    after(3s);
    // after() has seen the run waiting, and the id is stored before that wait begins, so this read
    // does not race with the run.
    if (poll == 0) {
      EXPECT_EQ(pending::get(*pool, "m1")->job_id, "job-1") << "the job id is stored before the first poll";
    }
  }
  auto output = run.get();
  ASSERT_TRUE(output) << output.error().display();
  ASSERT_EQ(output->lines.size(), 1u);
  EXPECT_EQ(output->covered_until, 600);
  EXPECT_EQ(percentages, (std::vector<std::uint32_t>{10, 45, 80, 80}));
  EXPECT_TRUE(service->deleted.empty()) << "the service keeps the job until it is released";
  EXPECT_EQ(pending::get(*pool, "m1")->audio_path, "/rec/audio.wav");

  // run_job leaves both the service's copy and the pending row in place, so a caller can save the
  // output first. Release then takes the job id from the row, deletes the job at the service and
  // removes the row.
  jobs::release(*service, *pool, "m1");
  EXPECT_EQ(service->deleted, (std::vector<std::string>{"job-1"}));
  EXPECT_FALSE(pending::get(*pool, "m1"));
}

// On the clock the errors fall at 3 s and 902 s, the status at 905 s, and the second streak runs
// from 908 s. Its polls come at 1807 s, 899 s in, and at 1810 s, 902 s in, where the run gives up.
// A budget counted from the very first error would already be spent at 908 s.
TEST_F(JobRun, TheRetryBudgetStartsAgainWithEachStreakOfServiceErrors) {
  const auto oops = std::unexpected(CloudError::service("HTTP 502"));
  service->statuses = {oops, oops, status_of(JobState::Queued), oops, oops, oops};
  auto run = start();
  after(3s);    // first error: the streak starts
  after(899s);  // 899 s into it: still forgiven
  after(3s);    // a status ends the streak
  after(3s);    // a new streak
  after(899s);
  // The after() that follows needs the run to be waiting again, so a run that had given up at 899
  // s would be caught there too.
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
  after(3s);  // 902 s into the second streak
  auto output = run.get();
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), oops.error());
  EXPECT_EQ(service->statuses_asked(), 6);
}

TEST_F(JobRun, AnUnreachableServiceAfterTheUploadKeepsTheRowForAResume) {
  // The one scripted error answers both polls.
  service->statuses = {std::unexpected(kRefused)};
  auto run = start();
  after(3s);
  // The streak began at 3 s and this poll comes at 903 s, so exactly 900 s already counts as a
  // spent budget.
  after(900s);
  auto output = run.get();
  ASSERT_FALSE(output);
  // settle_failure returns the same text that it stores on the meeting.
  const std::string text = jobs::settle_failure(*pool, "m1", output.error());
  EXPECT_EQ(text,
            "Brisel Cloud could not process the recording (Could not reach Brisel Cloud: Connection refused). The recording is saved on this "
            "device. Trying again sends the whole recording again.");
  EXPECT_EQ(failure_note(), text);
  // An unreachable service says nothing about the job itself, which may still finish there, so the
  // row and its job id stay.
  EXPECT_TRUE(pending::has_sent_job(*pool, "m1"));
}

TEST_F(JobRun, AFailedUploadIsNotRetriedAndItsRowGoes) {
  service->upload = std::unexpected(kRefused);
  // Called on the test's own thread, which works only because a failed upload returns before any
  // wait. A run that went on to poll would block here, with nobody to move the clock.
  auto output = jobs::run_job(service, {}, 0, jobs::flag_cancelled(flag), pool, "m1", nullptr, {.clock = clock});
  ASSERT_FALSE(output);
  EXPECT_EQ(service->uploads, 1);
  EXPECT_EQ(service->status_calls, 0);
  jobs::settle_failure(*pool, "m1", output.error());
  // The upload never gave a job id, so there is nothing to resume and the row is removed.
  EXPECT_FALSE(pending::get(*pool, "m1"));
  EXPECT_TRUE(failure_note());
}

TEST_F(JobRun, EndsOfAJobAtTheService) {
  struct Case {
    const char* name;
    std::deque<std::expected<JobStatus, CloudError>> statuses;
    std::deque<std::expected<JobResult, CloudError>> results;
    CloudError error;
  };
  // After a failed status the run asks for the result to learn the reason: an error there becomes
  // the answer, while a result that does arrive gives the general write-up text. A cancelled
  // status ignores the scripted result, and a refused sign-in ends the run at the first poll,
  // without the 900 s of patience given to service errors.
  const Case cases[] = {
      {"failed, result refused", {status_of(JobState::Failed)}, {std::unexpected(CloudError::service("no such job"))}, CloudError::service("no such job")},
      {"failed with a result", {status_of(JobState::Failed)}, {transcript_only()}, CloudError::service("The write-up failed")},
      {"cancelled", {status_of(JobState::Transcribing), status_of(JobState::Cancelled)}, {transcript_only()}, CloudError::cancelled()},
      {"token refused", {std::unexpected(CloudError::sign_in())}, {transcript_only()}, CloudError::sign_in()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so that scripts and counters do not carry over.
    service = std::make_shared<ScriptedService>();
    service->statuses = c.statuses;
    service->results = c.results;
    auto run = start();
    // Each scripted status takes one 3 s wait, and the last of them ends the run.
    for (std::size_t i = 0; i < c.statuses.size(); ++i) after(3s);
    auto output = run.get();
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), c.error);
    ok(pending::set_job_id(*pool, "m1", "job-1"));
    jobs::settle_failure(*pool, "m1", output.error());
    EXPECT_FALSE(pending::get(*pool, "m1"));
  }
}

// Three waits make three result calls, so the first request follows the Done status in the same
// turn and each failed one is repeated after another 3 s.
TEST_F(JobRun, TheResultIsAskedForAgainThroughServiceErrors) {
  service->statuses = {status_of(JobState::Done)};
  service->results = {std::unexpected(CloudError::service("HTTP 500")), std::unexpected(CloudError::service("HTTP 500")), transcript_only()};
  auto run = start();
  after(3s);
  after(3s);
  after(3s);
  auto output = run.get();
  ASSERT_TRUE(output) << output.error().display();
  EXPECT_EQ(service->result_calls, 3);
}

TEST_F(JobRun, ACancelDeletesTheServiceJobOnce) {
  service->statuses = {status_of(JobState::Transcribing)};
  auto run = start();
  after(3s);
  // The flag alone is seen after the next wait.
  ASSERT_TRUE(clock->await_waiters(1));
  // Set while the run is inside its wait. The flag does not wake it, so the clock has to move once
  // more before it is noticed.
  flag->store(true);
  after(3s);
  auto output = run.get();
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), CloudError::cancelled());
  EXPECT_EQ(service->deleted, (std::vector<std::string>{"job-1"}));

  // The token ends the wait at once, without the clock moving.
  service = std::make_shared<ScriptedService>();
  service->statuses = {status_of(JobState::Queued)};
  // The flag is shared by both runs and would otherwise cancel the second one from the start.
  flag->store(false);
  auto second = start();
  ASSERT_TRUE(clock->await_waiters(1));
  // The flag is set before the token, because the token wakes the run and both must read as
  // cancelled by then.
  flag->store(true);
  cancel.cancel();
  auto ended = second.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), CloudError::cancelled());
  // The run was woken from its first wait and left without asking for a status, yet it still
  // deleted the job it had uploaded.
  EXPECT_EQ(service->status_calls, 0);
  EXPECT_EQ(service->deleted, (std::vector<std::string>{"job-1"}));
}

TEST_F(JobRun, TheRequestIsReadFromTheMeeting) {
  // 101 terms: the least frequent is left out.
  for (int i = 0; i <= 100; ++i) {
    // The frequency is i + 1, so term100 leads with 101 and term0 comes last with 1. With room for
    // 100 terms, term0 is the one dropped.
    sql("INSERT INTO dictionary (id, term, source, frequency, first_seen, last_seen) VALUES (?, ?, 'manual', ?, 't', 't')",
        {"d" + std::to_string(i), "term" + std::to_string(i), i + 1});
  }
  database::repositories::recording_extras::RecordingExtras extras;
  // Markers are kept in seconds and sent in whole milliseconds: 1.25 becomes 1250, and the
  // negative -2.5 is raised to 0 instead of wrapping in the unsigned type.
  extras.markers = {{-2.5}, {0}, {1.25}};
  ok(database::repositories::recording_extras::RecordingExtrasRepository::save(*pool, "m1", extras));
  cloud::seams::set_language_preference([] { return std::optional<std::string>("da"); });

  auto input = jobs::read_job_input(*pool, "m1", "/rec/audio.wav", std::nullopt, " en ");
  ASSERT_EQ(input.vocabulary.size(), 100u);
  EXPECT_EQ(input.vocabulary.front(), "term100");
  EXPECT_EQ(std::count(input.vocabulary.begin(), input.vocabulary.end(), "term0"), 0);
  EXPECT_EQ(input.markers_ms, (std::vector<std::uint64_t>{0, 0, 1250}));
  EXPECT_EQ(input.language, "da") << "the preference stands in for a missing language";
  // The summary language is passed on as given, spaces included.
  EXPECT_EQ(jobs::build_job_request(input).summary_language, " en ");
  // The preference is still "da" here, so an explicit "auto" means no language at all and does not
  // fall back to it.
  EXPECT_EQ(jobs::read_job_input(*pool, "m1", "/a", "auto", std::nullopt).language, std::nullopt);
  // The preference is set through a free function and not on the fixture, so it has to be taken
  // back or it would reach later tests.
  cloud::seams::set_language_preference(nullptr);

  struct Case {
    std::optional<std::string> source;
    bool from_watch;
  };
  // Only the exact text "watch" counts: neither a capital letter nor a leading space is forgiven.
  for (const Case& c : {Case{"watch", true}, Case{"Watch", false}, Case{" watch", false}, Case{"import", false}}) {
    sql("UPDATE meetings SET source = ? WHERE id = 'm1'", {c.source});
    EXPECT_EQ(jobs::read_job_input(*pool, "m1", "/a", std::nullopt, std::nullopt).from_watch, c.from_watch) << c.source.value_or("NULL");
  }
  // A meeting that does not exist reads as not from the watch; it is not an error.
  EXPECT_FALSE(jobs::read_job_input(*pool, "missing", "/a", std::nullopt, std::nullopt).from_watch);
}

// Records event names in order, with the percentage added to progress events. Blocking work runs
// inline on the calling thread, so it is over before the call returns and needs no waiting in the
// test.
struct EventHost : host::Host {
  std::mutex mutex;
  std::vector<std::string> events;
  std::filesystem::path data;
  void emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    events.push_back(name == "retranscription-progress" ? std::string(name) + " " + std::to_string(payload["progress_percentage"].get<int>())
                                                        : std::string(name));
  }
  std::filesystem::path app_data_dir() const override { return data; }
  void spawn_blocking(std::function<void()> work) override { work(); }
};

TEST_F(JobRun, AQueuedJobWritesItsResultBackAndIsReleasedOnce) {
  const auto folder = dir.path() / "m1";
  std::filesystem::create_directories(folder);
  sql("UPDATE meetings SET folder_path = ? WHERE id = 'm1'", {folder.string()});
  auto host = std::make_shared<EventHost>();
  host->data = dir.path();
  outcome::OutcomeEnv outcome;
  outcome.host = host;
  jobs::JobEnv env(outcome);
  // The speaker step is replaced by one that succeeds with empty counts, which keeps the test to
  // the transcript and the release.
  env.apply_speakers = [](auto&&...) { return std::expected<cloud::speakers::ApplyCounts, std::string>(cloud::speakers::ApplyCounts{}); };
  service->statuses = {status_of(JobState::Transcribing, 1), status_of(JobState::Done, 2)};
  service->results = {transcript_only()};

  auto done = std::async(std::launch::async, [&] {
    return jobs::run(env, pool, service, "m1", folder, folder / "audio.wav", std::nullopt, std::nullopt, 0, flag, {.clock = clock});
  });
  after(3s);
  after(3s);
  auto report = done.get();
  EXPECT_TRUE(report.transcript_saved);
  // Unlike run_job, this entry point saves the result and then releases the job itself.
  EXPECT_EQ(service->deleted, (std::vector<std::string>{"job-1"}));
  EXPECT_FALSE(pending::get(*pool, "m1"));
  auto conn = ok(pool->acquire());
  EXPECT_EQ(ok(conn->fetch_one<std::int64_t>("SELECT count(*) AS n FROM transcripts WHERE meeting_id = 'm1'", {},
                                             [](const database::Row& row) { return row.integer("n"); })),
            1);
  std::lock_guard lock(host->mutex);
  // Guards the begin() + 5 below, which would be invalid on a shorter list.
  ASSERT_GE(host->events.size(), 5u);
  // The first 10 comes before any status. The two statuses also give 10, because a length of 0
  // leaves no share to compute. 80 and 100 then belong to writing the result back.
  EXPECT_EQ(std::vector<std::string>(host->events.begin(), host->events.begin() + 5),
            (std::vector<std::string>{"retranscription-progress 10", "retranscription-progress 10", "retranscription-progress 10",
                                      "retranscription-progress 80", "retranscription-progress 100"}));
}

}  // namespace job_run_integration_test
}  // namespace
