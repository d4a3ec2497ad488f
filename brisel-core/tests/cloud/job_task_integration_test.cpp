// The task of a fresh cloud job against a fake service on 127.0.0.1: a cancel during an upload the
// service is slow to answer closes the transfer, and the failure is recorded on the meeting once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <mutex>

#include "cloud/client.h"
#include "cloud/job_task.h"
#include "cloud/pending.h"
#include "database/migrator.h"
#include "database/repositories/summary.h"
#include "support/fake_cloud.h"
#include "support/db_ok.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace {
namespace job_task_integration_test {

using namespace brisel_core;
using namespace std::chrono_literals;
namespace jobs = cloud::jobs;
using database::repositories::summary::SummaryProcessesRepository;

using test_support::ok;

// Keeps each event with its payload so that repeats can be counted. Blocking work runs inline, so
// whatever the task hands over is done by the time the task returns.
struct PayloadHost : host::Host {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::filesystem::path data;
  void emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(name, payload);
  }
  std::filesystem::path app_data_dir() const override { return data; }
  void spawn_blocking(std::function<void()> work) override { work(); }
  int count(std::string_view name) {
    // Events are added from the task's thread, so counting takes the same lock.
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == name; }));
  }
};

// Drives run_job_task directly, without start_job, so the test itself has to create the attempt,
// the pending row and the claim that the task relies on.
TEST(JobTask, ACancelDuringASlowUploadClosesItAndRecordsTheFailureOnce) {
  brisel_core::test_support::ScratchDir dir;
  test_support::FakeCloud service;
  database::PoolOptions options;
  options.connection.create = true;
  auto pool = ok(database::Pool::open((dir.path() / "db.sqlite").string(), options));
  {
    // The inner scope hands the connection back to the pool before the task needs one.
    auto conn = ok(pool->acquire());
    ok(database::run_migrations(*conn, database::migrations()));
    ok(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m1', 'M', '2026-07-20T10:00:00+00:00', "
                     "'2026-07-20T10:00:00+00:00', ?)",
                     {(dir.path() / "m1").string()}));
  }
  std::filesystem::create_directories(dir.path() / "m1");
  const auto audio = dir.path() / "m1" / "audio.wav";
  // The upload reads a real file, so one has to exist; its content does not matter here.
  std::ofstream(audio, std::ios::binary) << std::string(20'000, 'a');
  const auto started = database::now_utc();
  // The attempt and the pending row carry the same start time as the task, which ties all three to
  // one try.
  ok(SummaryProcessesRepository::create_or_reset_process(*pool, "m1", started));
  ok(jobs::pending::begin(*pool, "m1", audio.string(), started));

  auto host = std::make_shared<PayloadHost>();
  host->data = dir.path();
  outcome::OutcomeEnv outcome;
  outcome.host = host;
  auto clock = std::make_shared<sync::ManualClock>();
  jobs::JobTask task{.env = jobs::JobEnv(outcome),
                     .pool = pool,
                     .processor = std::make_shared<cloud::client::HttpCloudProcessor>(service.base_url(), "tok"),
                     .meeting_id = "m1",
                     .folder = dir.path() / "m1",
                     .audio = audio,
                     .started = started,
                     .clock = clock};

  // Held before the task starts, or the upload could be answered before the cancel comes.
  service.hold_uploads();
  // The claim carries the flag that request_cancel raises, so it has to be taken before the task
  // runs. The task receives ownership and gives it up at the end, as the in-flight check below
  // shows.
  auto claim = jobs::FlightGuard::begin("m1");
  ASSERT_TRUE(claim);
  auto running = std::async(std::launch::async, [&] { jobs::run_job_task(std::move(*claim), task); });
  EXPECT_TRUE(brisel_core::test_support::eventually([&] { return service.held_uploads() > 0; })) << "the upload never reached the service";
  ASSERT_EQ(service.held_uploads(), 1);

  // True means that a claim was found for the meeting and its flag was raised.
  EXPECT_TRUE(jobs::request_cancel("m1"));
  // Waits for the watcher's timer, since the clock must not move before that timer is set.
  ASSERT_TRUE(clock->await_timers(1));
  clock->advance(jobs::kCancelWatch);  // the watcher sees the flag
  // These 30 s are real time, not the manual clock: a limit for a cancel that does not get
  // through.
  const bool ended = running.wait_for(30s) == std::future_status::ready;
  const int still_held = service.held_uploads();
  // Lets the service go before the assertion. The future waits for the task when destroyed, so
  // leaving the test with the upload still held could block.
  service.release_uploads();
  ASSERT_TRUE(ended) << "the cancel did not end the upload";
  // Passes on an exception from the task, which wait_for does not report.
  running.get();
  EXPECT_EQ(still_held, 1) << "the service holds the body until released; the client went away first";

  const std::string cancelled = "Cancelled. The recording is saved on this device. Trying again sends the whole recording again.";
  // The closed upload and the cancel are two signs of the same end, and the meeting must hear of
  // it only once.
  EXPECT_EQ(host->count("outcome-failed"), 1);
  EXPECT_EQ(host->count("retranscription-error"), 1);
  EXPECT_FALSE(jobs::pending::get(*pool, "m1"));
  EXPECT_FALSE(jobs::is_in_flight("m1"));
  auto attempt = ok(SummaryProcessesRepository::get_summary_data(*pool, "m1"));
  ASSERT_TRUE(attempt);
  // The same text has to reach both places, the attempt here and the meeting's own row below.
  EXPECT_EQ(attempt->status, "failed");
  EXPECT_EQ(attempt->error, cancelled);
  auto conn = ok(pool->acquire());
  EXPECT_EQ(ok(conn->fetch_one<std::optional<std::string>>("SELECT transcription_error FROM meetings WHERE id = 'm1'", {},
                                                           [](const database::Row& row) { return row.optional_text("transcription_error"); })),
            cancelled);
}

}  // namespace job_task_integration_test
}  // namespace
