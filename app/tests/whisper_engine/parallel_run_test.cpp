// A batch run on scripted engines and a manual clock: the workers' order, retries, time limit,
// pause and stop, and the resource monitor's pauses.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "batch_fakes.h"
#include "support/log_capture.h"
#include "whisper_engine/parallel_processor.h"

namespace {
namespace parallel_run_test {

using namespace app_lib::whisper_engine::parallel_processor;
using namespace std::chrono_literals;
using batch_test::chunk;
using batch_test::eventually;
using batch_test::FakeSnapshot;
using brisel_core::sync::ManualClock;

// Runs a real ParallelProcessor on real threads while time stands still until a test moves the
// manual clock. A test scripts the engine, calls make() and start(), then waits for a state to be
// reached before it advances the clock or reads the queues. Clock, script, snapshot and exit token
// are shared between fixture and processor, so a test can steer a run already under way.
class BatchRun : public testing::Test {
 protected:
  // Runs while the members still exist. The token is cancelled before the shutdown because a
  // monitor or worker may be waiting on the manual clock, which nobody advances any more.
  ~BatchRun() override {
    exit_->cancel();
    runtime_.shutdown();
  }

  std::shared_ptr<ParallelProcessor> make(ParallelConfig config) {
    Environment env;
    env.runtime = &runtime_;
    env.clock = clock_;
    env.make_engine = batch_test::scripted_factory(script_);
    env.models_dir = models_.seam();
    env.language = [] { return std::optional<std::string>("en"); };
    env.exit = exit_;
    auto [processor, events] = ParallelProcessor::create(config, monitor_, env);
    // Keeps the receiving end open for the life of the test; a second make() replaces the receiver
    // of the first.
    events_.emplace(std::move(events));
    return processor;
  }
  // One worker, retries as given, a monitor that stays out of the way.
  std::shared_ptr<ParallelProcessor> one_worker(std::uint32_t max_retries = 3) {
    // The monitor's interval is an hour of manual time, far more than the 240 s that the longest
    // one-worker test advances, so no check interferes.
    return make({.max_workers = 1, .max_retries = max_retries, .monitor_interval_ms = 3'600'000});
  }

  // The start refreshes the monitor, which waits 200 ms on the clock.
  void start(ParallelProcessor& processor, std::vector<AudioChunk> chunks, std::expected<void, std::string> expected = {}) {
    std::expected<void, std::string> result;
    // start_processing blocks on the manual clock, so it needs a thread of its own while this one
    // moves the time.
    std::thread starting([&] { result = processor.start_processing(std::move(chunks), "tiny"); });
    // The wait must be registered before the clock moves: one that began after the advance would
    // never be woken. The result is read only after the join.
    ASSERT_TRUE(clock_->await_waiters(1));
    clock_->advance(200ms);
    starting.join();
    EXPECT_EQ(result, expected);
  }

  // From a pending monitor timer: one interval, the refresh's 200 ms, and the check is done once
  // the next timer is set.
  void monitor_check(std::chrono::milliseconds interval) {
    // A timer set after the advance would count from the later time and miss this interval, so the
    // timer is awaited first. The second advance releases the refresh, and the check may still be
    // running on return: callers wait for the next timer before they look at its outcome.
    ASSERT_TRUE(clock_->await_timers(1));
    clock_->advance(interval);
    ASSERT_TRUE(clock_->await_waiters(1));
    clock_->advance(200ms);
  }

  // Waits until nothing is being processed or queued for a retry, so a chunk between two attempts
  // does not pass as finished. Pending chunks are not looked at; the counts passed in should add
  // up to the whole batch.
  bool done(ParallelProcessor& p, std::size_t completed, std::size_t failed = 0) {
    return eventually([&] {
      auto s = p.get_processing_status();
      return s.completed_chunks == completed && s.failed_chunks == failed && s.processing_chunks == 0 && s.retry_queue_size == 0;
    });
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FakeSnapshot> snapshot_ = std::make_shared<FakeSnapshot>();
  // Built from snapshot_ and clock_, so it has to stay declared after both.
  std::shared_ptr<SystemMonitor> monitor_ = std::make_shared<SystemMonitor>(snapshot_, clock_);
  std::shared_ptr<batch_test::Script> script_ = std::make_shared<batch_test::Script>();
  batch_test::ModelsFolder models_;
  std::shared_ptr<brisel_core::sync::CancelToken> exit_ = std::make_shared<brisel_core::sync::CancelToken>();
  std::optional<app_lib::shell::Receiver<ProcessingEvent>> events_;
  app_lib::shell::Runtime runtime_{2};
};

TEST_F(BatchRun, OneWorkerTakesPendingChunksFromTheEnd) {
  auto p = one_worker();
  start(*p, {chunk(1), chunk(2), chunk(3)});
  ASSERT_TRUE(done(*p, 3));
  EXPECT_EQ(script_->order(), (std::vector<std::uint32_t>{3, 2, 1}));
  const auto q = p->queue_snapshot();
  EXPECT_EQ(q.completed.at(2).text, "chunk 2");
  EXPECT_EQ(q.completed.at(2).model_name, "tiny");
  EXPECT_EQ(q.completed.at(2).start_time_ms, 2000.0);
  EXPECT_EQ(q.completed.at(2).confidence, 0.9f);
}

// Three retries after the first attempt make four. Chunk 5 goes first as the last in the list, and
// all its retries come before chunk 4: a worker takes from the retry queue ahead of the pending
// chunks.
TEST_F(BatchRun, AChunkThatAlwaysFailsIsTriedFourTimes) {
  app_lib::test_support::LogCapture log;
  script_->failing = {5};
  auto p = one_worker();
  start(*p, {chunk(4), chunk(5)});
  ASSERT_TRUE(done(*p, 1, 1));
  EXPECT_EQ(script_->order(), (std::vector<std::uint32_t>{5, 5, 5, 5, 4}));
  for (const char* line : {"Worker 0 failed chunk 5, queued for retry 1/3", "Worker 0 failed chunk 5, queued for retry 2/3",
                           "Worker 0 failed chunk 5, queued for retry 3/3", "Worker 0 permanently failed chunk 5 after 3 retries"}) {
    EXPECT_EQ(log.count(line), 1u) << line;
  }
  const auto failure = p->queue_snapshot().failed.at(5);
  EXPECT_EQ(failure.error, "Transcription failed for chunk 5: scripted failure");
  EXPECT_EQ(failure.retry_count, 3u);
  EXPECT_FALSE(failure.will_retry);
}

TEST_F(BatchRun, ChunksWithoutSpeechTheEngineCanReadFailAtOnce) {
  auto no_samples = chunk(2);
  no_samples.data.clear();
  auto no_rate = chunk(3);
  no_rate.sample_rate = 0;
  auto cd_rate = chunk(4);
  cd_rate.sample_rate = 44100;
  auto p = one_worker();
  start(*p, {chunk(1), no_samples, no_rate, cd_rate});
  // One completed and three failed account for all four chunks. Taken from the end, 4, 3 and 2
  // fail before chunk 1 is reached, so a failure does not end the worker.
  ASSERT_TRUE(done(*p, 1, 3));
  EXPECT_EQ(script_->order(), (std::vector<std::uint32_t>{1})) << "the engine never sees them";
  const auto q = p->queue_snapshot();
  const std::pair<std::uint32_t, std::string> expected[] = {
      {2, "Chunk 2 holds no audio samples"},
      {3, "Chunk 3 is at 0 Hz; batch transcription takes 16000 Hz mono audio"},
      {4, "Chunk 4 is at 44100 Hz; batch transcription takes 16000 Hz mono audio"},
  };
  for (const auto& [id, text] : expected) {
    ASSERT_EQ(q.failed.count(id), 1u) << id;
    EXPECT_EQ(q.failed.at(id).error, text);
    // Zero although three retries are allowed: these checks bypass the retry queue.
    EXPECT_EQ(q.failed.at(id).retry_count, 0u) << "no attempt can mend it";
    EXPECT_FALSE(q.failed.at(id).will_retry);
  }
}

TEST_F(BatchRun, AnEmptyBatchEndsEveryWorker) {
  app_lib::test_support::LogCapture log;
  auto p = make({.max_workers = 2, .monitor_interval_ms = 3'600'000});
  start(*p, {});
  // Both workers load the model before they find nothing to take and end by themselves, without a
  // stop.
  ASSERT_TRUE(eventually([&] { return log.count("Worker 0 stopped") == 1 && log.count("Worker 1 stopped") == 1; }));
  EXPECT_EQ(log.count("Worker 1 loaded model tiny"), 1u);
  p->stop_processing();
  EXPECT_EQ(p->get_processing_status().total_chunks, 0u);
}

TEST_F(BatchRun, WorkersThatCannotLoadTheModelLeaveEveryChunkPending) {
  // First the factory gives no engine, then the engine exists but cannot load. Each round sets
  // both errors, so the first is cleared before the second is tried. The start itself succeeds
  // both times.
  for (auto [create_error, load_error] : {std::pair<std::optional<std::string>, std::optional<std::string>>{"no folder", std::nullopt},
                                          {std::nullopt, "Model tiny not found"}}) {
    script_->create_error = create_error;
    script_->load_error = load_error;
    auto p = make({.max_workers = 2, .monitor_interval_ms = 3'600'000});
    start(*p, {chunk(1), chunk(2), chunk(3)});
    p->stop_processing();  // waits for both workers, which ended on their own
    const auto s = p->get_processing_status();
    EXPECT_EQ(s.pending_chunks, 3u);
    EXPECT_EQ(s.processing_chunks, 0u);
    EXPECT_TRUE(script_->order().empty());
  }
}

TEST_F(BatchRun, TheTimeLimitAbortsTheRecognitionAndTheChunkIsRetried) {
  script_->hanging = {7};
  // One retry allowed, hence two attempts and two time limits of 120 s.
  auto p = one_worker(1);
  start(*p, {chunk(7)});
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // The count of begun recognitions runs on over the attempts, so the second round waits for the
    // retry and not for the first attempt again.
    ASSERT_TRUE(script_->await_begun(attempt));
    // Advancing before the limit's timer is set would leave that timer in the future and the
    // hanging recognition unaborted.
    ASSERT_TRUE(clock_->await_timers(2));  // the monitor's and the limit's
    clock_->advance(120s);
  }
  ASSERT_TRUE(done(*p, 0, 1));
  EXPECT_EQ(script_->aborted(), 2);
  EXPECT_EQ(script_->most_at_once(), 1);  // the aborted recognition ended before the retry began
  const auto failure = p->queue_snapshot().failed.at(7);
  EXPECT_EQ(failure.error, "Transcription timeout for chunk 7");
  EXPECT_EQ(failure.retry_count, 1u);
}

TEST_F(BatchRun, ChunksWaitingForARetryCountOnlyInTheRetryQueue) {
  script_->gated = {2, 3};
  script_->failing = {2, 3};
  auto p = make({.max_workers = 2, .monitor_interval_ms = 3'600'000});
  start(*p, {chunk(2), chunk(3)});
  // Both workers must be inside the engine before the pause, or a chunk could still be pending.
  ASSERT_TRUE(script_->await_begun(2));
  // The pause comes before the gate opens: otherwise a worker could take its failed chunk straight
  // back and the retry queue would not hold both.
  p->pause_processing();
  script_->open_gate();
  ASSERT_TRUE(eventually([&] { return p->get_processing_status().retry_queue_size == 2; }));
  const nlohmann::json status = p->get_processing_status();
  // The total adds up pending, processing, completed and failed chunks, which are all 0 here; the
  // two in the retry queue are left out.
  EXPECT_EQ(status["total_chunks"], 0);
  EXPECT_EQ(status["retry_queue_size"], 2);
  EXPECT_EQ(status["is_paused"], true);
}

TEST_F(BatchRun, AStopWhilePausedLetsTheWorkerTakeOneMoreChunk) {
  script_->gated = {3};
  auto p = one_worker();
  start(*p, {chunk(1), chunk(2), chunk(3)});
  ASSERT_TRUE(script_->await_begun(1));
  p->pause_processing();
  script_->open_gate();
  ASSERT_TRUE(clock_->await_waiters(1));  // the worker waits out the pause
  // The stop waits for the worker, and the worker waits on the clock, so the stop needs its own
  // thread while this one advances the time.
  std::thread stopping([&] { p->stop_processing(); });
  // The stop must be visible before the clock moves; a worker that woke still paused would wait
  // again, with nobody to advance the clock.
  ASSERT_TRUE(eventually([&] { return p->is_stopped(); }));
  clock_->advance(100ms);
  stopping.join();
  // Chunk 3 was in the engine at the pause. On waking, the worker takes chunk 2 and ends after it,
  // which leaves chunk 1 pending.
  EXPECT_EQ(script_->order(), (std::vector<std::uint32_t>{3, 2}));
  const auto s = p->get_processing_status();
  EXPECT_EQ(s.completed_chunks, 2u);
  EXPECT_EQ(s.pending_chunks, 1u);
}

// ---- the resource monitor ----

constexpr auto kInterval = 9'800ms;  // with the 200 ms refresh, one check every 10 s

class BatchMonitor : public BatchRun {
 protected:
  // With no workers, the monitor is the only one to use the clock after the start, so a count of
  // one timer or waiter always means the monitor. The interval must match kInterval.
  std::shared_ptr<ParallelProcessor> monitored() { return make({.max_workers = 0, .monitor_interval_ms = 9'800}); }
};

TEST_F(BatchMonitor, LiftsARequestedPauseAtTheNextCheck) {
  app_lib::test_support::LogCapture log;
  auto p = monitored();
  start(*p, {chunk(1)});
  // The monitor does not tell a requested pause from its own: with healthy figures it lifts
  // either.
  p->pause_processing();
  monitor_check(kInterval);
  ASSERT_TRUE(clock_->await_timers(1));
  EXPECT_FALSE(p->is_paused());
  EXPECT_EQ(log.count("Resources available, auto-resuming processing"), 1u);
}

TEST_F(BatchMonitor, PausesOnlyMoreThan30SecondsAfterTheStartOrTheLastPause) {
  app_lib::test_support::LogCapture log;
  auto p = monitored();
  start(*p, {});
  snapshot_->set(FakeSnapshot::memory_over());
  // Checks at 10, 20 and exactly 30 s: no pause; at 40 s the first.
  for (int check = 1; check <= 3; ++check) {
    monitor_check(kInterval);
    ASSERT_TRUE(clock_->await_timers(1));
    EXPECT_FALSE(p->is_paused()) << check;
  }
  monitor_check(kInterval);
  ASSERT_TRUE(clock_->await_timers(1));
  EXPECT_TRUE(p->is_paused());
  // The three checks that were held back wrote no such line; it appears only with a pause.
  EXPECT_EQ(log.count("Resource constraint detected: Memory usage too high"), 1u);
  // Still over: a resume lasts until the next pause, again more than 30 s later.
  p->resume_processing();
  for (int check = 1; check <= 3; ++check) {
    monitor_check(kInterval);
    ASSERT_TRUE(clock_->await_timers(1));
    EXPECT_FALSE(p->is_paused()) << check;
  }
  monitor_check(kInterval);
  ASSERT_TRUE(clock_->await_timers(1));
  EXPECT_TRUE(p->is_paused());
  EXPECT_EQ(log.count("Resource constraint detected: Memory usage too high"), 2u);
}

TEST_F(BatchMonitor, FollowsTheFiguresOfEachCheck) {
  auto p = monitored();
  start(*p, {});
  // Three healthy checks use up the first 30 s, so the next one is free to pause.
  for (int check = 1; check <= 3; ++check) {
    monitor_check(kInterval);
    ASSERT_TRUE(clock_->await_timers(1));
  }
  // Over the processor limit after 30 s: the next check pauses.
  snapshot_->set({16 * batch_test::kGiB, 4 * batch_test::kGiB, std::vector<float>(8, 95.0f)});
  monitor_check(kInterval);
  ASSERT_TRUE(clock_->await_timers(1));
  EXPECT_TRUE(p->is_paused());
  snapshot_->set(FakeSnapshot::healthy());
  monitor_check(kInterval);
  ASSERT_TRUE(clock_->await_timers(1));
  // Lifting a pause has no waiting time: the first healthy check, 10 s after the pause, resumes.
  EXPECT_FALSE(p->is_paused());
}

TEST_F(BatchMonitor, EndsAtItsFirstLookAfterAStop) {
  auto p = monitored();
  start(*p, {});
  p->stop_processing();
  monitor_check(kInterval);  // a check under way when the stop came still runs
  // The monitor holds the last sender of the run's events once the processor is gone.
  p.reset();
  // Events already sent are read off first; the channel reports Closed only when the last sender
  // is gone, which is the sign that the monitor has ended.
  for (;;) {
    auto next = events_->recv_for(10s);
    if (std::holds_alternative<app_lib::shell::Closed>(next)) break;
    ASSERT_FALSE(std::holds_alternative<app_lib::shell::TimedOut>(next)) << "the monitor did not end";
  }
  // The monitor set no further timer after its last check.
  EXPECT_EQ(clock_->pending_timers(), 0u);
}

}  // namespace parallel_run_test
}  // namespace
