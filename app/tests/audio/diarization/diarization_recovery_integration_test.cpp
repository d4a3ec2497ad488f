// The launch's recovery on a manual clock: the purge, the sweep, separations resumed one after the
// other, meetings whose models never come, a job that was quicker than the sweep, and outcomes
// written again once no separation runs.

#include "audio/diarization/recovery.h"

#include <sys/wait.h>
#include <unistd.h>

#include "audio/diarization/clustering.h"
#include "audio/diarization/diarization_job_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace app_lib::audio::diarization_test {
namespace {

using namespace std::chrono_literals;
using brisel_core::sync::ManualClock;

class Recovery : public DiarizationJob {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::mutex calls_mutex;
  std::vector<std::string> started;   // by the scripted start, in order
  std::vector<std::string> outcomes;  // by the scripted outcome writer, in order
  std::vector<std::optional<std::string>> unnamed_print_at_start;
  diarization::RecoveryOptions options;
  std::thread task;

  void SetUp() override {
    DiarizationJob::SetUp();
    options.clock = clock;
    // A start that holds the flag as a job would, until the test ends the job.
    options.start = [this](shell::AppHandle&, std::string id) -> std::expected<void, std::string> {
      std::lock_guard lock(calls_mutex);
      bool expected = false;
      if (!diarization::DIARIZATION_IN_PROGRESS.compare_exchange_strong(expected, true)) return std::unexpected(std::string("busy"));
      started.push_back(id);
      unnamed_print_at_start.push_back(voiceprint_of("unnamed"));
      return {};
    };
    options.write_outcome = [this](shell::AppHandle&, const std::string& id) -> std::expected<void, std::string> {
      std::lock_guard lock(calls_mutex);
      outcomes.push_back(id);
      if (id == "bad") return std::unexpected(std::string("scripted failure"));
      return {};
    };
  }
  void TearDown() override {
    if (task.joinable()) task.join();
    diarization::DIARIZATION_IN_PROGRESS.store(false);
    diarization::DIARIZATION_MODELS_READY.store(false);
    DiarizationJob::TearDown();
  }

  std::optional<std::string> voiceprint_of(const std::string& id) {
    return read<std::optional<std::string>>("SELECT hex(voiceprint) AS v FROM speakers WHERE id = ?", {id},
                                            +[](const brisel_core::database::Row& r) -> brisel_core::database::DbResult<std::optional<std::string>> {
                                              auto v = r.optional_text("v");
                                              if (v && *v && (*v)->empty()) return std::optional<std::string>{};
                                              return v;
                                            });
  }
  void add_running(const std::string& id) {
    add_meeting(id, std::nullopt, 1, false);
    sql("UPDATE meetings SET diarization_status = 'running' WHERE id = ?", {id});
  }
  void run(std::vector<std::string> interrupted) {
    task = std::thread([this, interrupted = std::move(interrupted)] {
      diarization::startup_recovery(h.app(), db->pool(), interrupted, options);
    });
  }
  std::vector<std::string> started_now() {
    std::lock_guard lock(calls_mutex);
    return started;
  }
  std::vector<std::string> outcomes_now() {
    std::lock_guard lock(calls_mutex);
    return outcomes;
  }
  // Ends the scripted job that holds the flag.
  static void end_job() { diarization::DIARIZATION_IN_PROGRESS.store(false); }
};

TEST_F(Recovery, PurgesThenResumesEachSweptMeetingInTurnThenWritesOutcomes) {
  sql("INSERT INTO speakers (id, display_name, voiceprint, embedding_model, created_at, updated_at) VALUES ('unnamed', 'Speaker 4', x'0000803f', "
      "'nemo_en_titanet_small', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00')");
  add_running("a");
  add_running("b");
  add_meeting("done", std::nullopt, 1, false);
  sql("UPDATE meetings SET diarization_status = 'completed' WHERE id = 'done'");
  diarization::DIARIZATION_MODELS_READY.store(true);
  test_support::LogCapture log;

  run({"x", "bad", "y"});
  // The first is started at once; the second waits for it in steps of 2 s.
  ASSERT_TRUE(clock->await_waiters(1));
  EXPECT_EQ(started_now().size(), 1u);
  EXPECT_EQ(status("a"), "failed");
  EXPECT_EQ(status("b"), "failed");
  EXPECT_EQ(status("done"), "completed");
  clock->advance(2s);
  ASSERT_TRUE(clock->await_waiters(1));
  EXPECT_EQ(started_now().size(), 1u);
  end_job();
  clock->advance(2s);
  // The second job holds the flag: the outcomes wait for it.
  ASSERT_TRUE(clock->await_waiters(1));
  EXPECT_EQ(started_now().size(), 2u);
  EXPECT_TRUE(outcomes_now().empty());
  end_job();
  clock->advance(2s);
  task.join();

  const auto starts = started_now();
  EXPECT_EQ(std::set<std::string>(starts.begin(), starts.end()), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(unnamed_print_at_start.at(0), std::nullopt) << "the purge runs before the sweep";
  EXPECT_EQ(outcomes_now(), (std::vector<std::string>{"x", "bad", "y"}));
  EXPECT_EQ(log.count("Could not resume the outcome for bad: scripted failure"), 1u);
  EXPECT_EQ(log.count("Reconciled 2 meeting(s) with stale diarization_status on startup"), 1u);
  EXPECT_TRUE(webhooks().empty());
}

// A separation whose work inside the library ended the process (in a child here, as the
// library's own exit ends the program) is not resumed at the next start, wherever in the library
// it ended: at the load, in the separation, in an embedding. It fails, its models go so that they
// are fetched and tried anew, and the other meetings are resumed as ever. No file can make a crash
// loop.
TEST_F(Recovery, ASeparationThatEndedTheAppInTheLibraryIsNotStartedAgain) {
  sql("INSERT INTO speakers (id, display_name, voiceprint, embedding_model, created_at, updated_at) VALUES ('unnamed', 'Speaker 4', x'0000803f', "
      "'nemo_en_titanet_small', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00')");
  const auto folder = h.data_dir() / "models" / "diarization";
  enum class Where { Load, Separation, Embedding };
  // Ends the process where `where` says; the rest works.
  struct Ending : diarization::Diarizer {
    bool end;
    explicit Ending(bool e) : end(e) {}
    std::optional<std::vector<Segment>> process(std::span<const float>) override {
      if (end) _exit(255);
      return std::vector<Segment>{{0.0f, 2.0f, 0}};
    }
  };
  struct EndingExtractor : voiceprint::extractor::Extractor {
    std::optional<voiceprint::Embedding> compute_embedding(std::uint32_t, std::span<const float>) override { _exit(255); }
  };
  int n = 0;
  for (const Where where : {Where::Load, Where::Separation, Where::Embedding}) {
    const std::string crashed = "crashed-" + std::to_string(++n), other = "other-" + std::to_string(n);
    SCOPED_TRACE(crashed);
    place_models();
    add_running(other);
    add_running(crashed);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      diarization::ClusteringEngines engines;
      engines.make_diarizer = [where](const std::string&, const std::string&) -> std::expected<std::unique_ptr<diarization::Diarizer>, std::string> {
        if (where == Where::Load) _exit(255);
        return std::make_unique<Ending>(where == Where::Separation);
      };
      engines.make_extractor = [](const std::string&, std::size_t) -> std::expected<std::unique_ptr<voiceprint::extractor::Extractor>, std::string> {
        return std::make_unique<EndingExtractor>();
      };
      (void)diarization::run_offline_clustering(std::vector<float>(3 * 16000, 0.1f), folder / diarization::kSegmentationFolder / "model.onnx",
                                                folder / diarization::kEmbeddingModelFile, 192, crashed, engines);
      _exit(0);
    }
    int wait_status = 0;
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 255);

    diarization::DIARIZATION_MODELS_READY.store(true);
    test_support::LogCapture log;
    run({});
    task.join();
    EXPECT_EQ(started_now().back(), other);
    EXPECT_EQ(status(crashed), "failed");
    EXPECT_EQ(webhooks().back(), (std::pair<std::string, std::string>{crashed, "failed"}));
    EXPECT_EQ(log.count_starting("Speaker separation for meeting " + crashed + " ended the app while its models were in use"), 1u);
    EXPECT_FALSE(fs::exists(folder / diarization::kSegmentationFolder / "model.onnx"));
    EXPECT_FALSE(fs::exists(folder / diarization::kEmbeddingModelFile));
    end_job();
  }

  // The marker is taken once: the start after that resumes what is left running.
  add_running("later");
  run({});
  task.join();
  EXPECT_EQ(started_now().back(), "later");
}

TEST_F(Recovery, ModelsThatNeverComeFailEachMeetingAfterItsOwnWait) {
  diarization::DIARIZATION_MODELS_READY.store(false);
  add_running("a");
  add_running("b");
  run({});
  for (const char* id : {"a", "b"}) {
    for (int second = 1; second <= 90; ++second) {
      ASSERT_TRUE(clock->await_waiters(1)) << id << " " << second;
      EXPECT_EQ(webhooks().size(), std::string(id) == "a" ? 0u : 1u) << id << " " << second;
      clock->advance(1s);
    }
  }
  task.join();
  EXPECT_TRUE(started_now().empty());
  EXPECT_EQ(webhooks(), (std::vector<std::pair<std::string, std::string>>{{"a", "failed"}, {"b", "failed"}}));
  EXPECT_EQ(status("a"), "failed");
  EXPECT_EQ(status("b"), "failed");
}

// Meetings the previous run left queued are separated after the launch, in the order queued; when
// the models never come they are marked as a meeting saved without them would be.
TEST_F(Recovery, QueuedMeetingsSurviveARestart) {
  place_models();
  script->segments = std::vector<Segment>{{0, 4, 0}};
  for (const char* id : {"q1", "q2"}) {
    add_meeting(id);
    add_line(id, std::string(id) + "-l", 0, 4);
    sql("INSERT INTO diarization_queue (meeting_id, queued_at) VALUES (?, ?)", {id, std::string(id) == "q1" ? "2026-07-20T10:00:00+00:00" : "2026-07-20T10:00:01+00:00"});
  }
  diarization::DIARIZATION_MODELS_READY.store(true);
  run({});
  task.join();
  EXPECT_TRUE(test_support::eventually([&] { return status("q1") == "completed" && status("q2") == "completed"; }, 60s))
      << "the two recovered jobs did not complete";
  wait_idle();
  EXPECT_EQ(webhooks(), (std::vector<std::pair<std::string, std::string>>{{"q1", "completed"}, {"q2", "completed"}}));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM diarization_queue"), 0);

  diarization::DIARIZATION_MODELS_READY.store(false);
  add_meeting("q3");
  sql("INSERT INTO diarization_queue (meeting_id, queued_at) VALUES ('q3', '2026-07-20T10:00:02+00:00')");
  run({});
  for (int second = 1; second <= 90; ++second) {
    ASSERT_TRUE(clock->await_waiters(1)) << second;
    clock->advance(1s);
  }
  task.join();
  EXPECT_EQ(status("q3"), "unavailable");
  EXPECT_EQ(webhooks().back(), (std::pair<std::string, std::string>{"q3", "unavailable"}));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM diarization_queue"), 0);
}

TEST_F(Recovery, AJobAlreadyRunningSkipsTheSweep) {
  add_running("a");
  diarization::DIARIZATION_MODELS_READY.store(true);
  diarization::DIARIZATION_IN_PROGRESS.store(true);
  test_support::LogCapture log;
  EXPECT_TRUE(diarization::reconcile_stale_diarization_on_startup(pool()).empty());
  EXPECT_EQ(status("a"), "running");
  EXPECT_TRUE(diarization::DIARIZATION_IN_PROGRESS.load()) << "the running job keeps its flag";
  EXPECT_EQ(log.count("Skipping startup diarization sweep: a diarization job is already in progress"), 1u);

  diarization::DIARIZATION_IN_PROGRESS.store(false);
}

TEST_F(Recovery, AMeetingWaitsAtMostThirtyMinutesForARunningJob) {
  diarization::DIARIZATION_MODELS_READY.store(true);
  diarization::DIARIZATION_IN_PROGRESS.store(true);
  std::optional<bool> resumed;
  task = std::thread([&] { resumed = diarization::resume_after_restart(h.app(), "a", options); });
  for (int step = 1; step <= 900; ++step) {
    ASSERT_TRUE(clock->await_waiters(1)) << step;
    // The job ends during the last wait, yet the meeting gives up without looking again.
    if (step == 900) end_job();
    clock->advance(2s);
  }
  task.join();
  EXPECT_EQ(resumed, false);
  EXPECT_TRUE(started_now().empty());
}

}  // namespace
}  // namespace app_lib::audio::diarization_test
