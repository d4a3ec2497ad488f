// The launch's recovery on a manual clock: the purge, the sweep, separations resumed one after the
// other, meetings whose models never come, a job that was quicker than the sweep, and outcomes
// written again once no separation runs.

#include "audio/diarization/recovery.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>

#include "audio/diarization/clustering.h"
#include "audio/diarization/diarization_job_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/process_ended.h"
#include "support/synthetic_speaker_models.h"

extern char** environ;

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
      if (!diarization::separation_runs(h.app())->in_progress.compare_exchange_strong(expected, true)) return std::unexpected(std::string("busy"));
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
    diarization::separation_runs(h.app())->in_progress.store(false);
    diarization::models_ready(h.app()).store(false);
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
  void end_job() { diarization::separation_runs(h.app())->in_progress.store(false); }
};

TEST_F(Recovery, PurgesThenResumesEachSweptMeetingInTurnThenWritesOutcomes) {
  sql("INSERT INTO speakers (id, display_name, voiceprint, embedding_model, created_at, updated_at) VALUES ('unnamed', 'Speaker 4', x'0000803f', "
      "'nemo_en_titanet_small', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00')");
  add_running("a");
  add_running("b");
  add_meeting("done", std::nullopt, 1, false);
  sql("UPDATE meetings SET diarization_status = 'completed' WHERE id = 'done'");
  diarization::models_ready(h.app()).store(true);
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

// The program's side of the next case: a process of its own (this test program started again)
// that proves the models in their trial's child and separates a long recording in the speaker
// program's child, as a job does, until the case ends it. A quit ends it as the program's own quit
// does: the exit with the job still waiting.
TEST(SeparatingProgram, SeparatesUntilEnded) {
  const char* folder = std::getenv("BRISEL_TEST_SEPARATION_MODELS");
  if (!folder) GTEST_SKIP() << "only as the program of Recovery.AQuitOrAKillDuringTheSeparationResumesItWithBothModels";
  std::signal(SIGTERM, [](int) { std::_Exit(0); });
  const fs::path models_folder(folder);
  auto segmentation = diarization::ModelFile::open(models_folder / diarization::kSegmentationFolder / "model.onnx");
  auto embedding = diarization::ModelFile::open(models_folder / diarization::kEmbeddingModelFile);
  ASSERT_TRUE(segmentation && embedding);
  auto width = diarization::speaker_model_trial()(models_folder, **segmentation, **embedding);
  ASSERT_TRUE(width) << width.error().reason;
  std::vector<float> audio(static_cast<std::size_t>(std::stod(std::getenv("BRISEL_TEST_SEPARATION_SECONDS")) * 16000));
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const double hz = (i / (8 * 16000)) % 2 ? 2000.0 : 200.0;
    audio[i] = (i / 16000) % 8 == 7 ? 0.0f : 0.3f * static_cast<float>(std::sin(2 * 3.14159265358979 * hz * double(i) / 16000));
  }
  const diarization::ModelPaths models{(*segmentation)->path(), (*embedding)->path(), *width, *segmentation, *embedding};
  (void)diarization::run_offline_clustering(std::move(audio), models, "cut-off");
}

// A quit, a SIGTERM or a SIGKILL of the program while the models are in a child (their trial's,
// the separation's) ends that child with it, and accuses no model: both stay, and the next start
// resumes the separation. Before the work moved into a child, the loading marker the program held
// across the separation made the next start fail it and delete both models.
TEST_F(Recovery, AQuitOrAKillDuringTheSeparationResumesItWithBothModels) {
  sql("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES ('unnamed', 'Speaker 4', '2026-07-20T10:00:00+00:00', "
      "'2026-07-20T10:00:00+00:00')");
  const fs::path folder = h.data_dir() / "models" / "diarization";
  fs::create_directories(h.root() / "synthetic");
  auto written = brisel_core::test_support::write_synthetic_speaker_models(h.root() / "synthetic");
  ASSERT_TRUE(written) << written.error();
  struct Case {
    const char* step;  // the speaker program's argument that shows the moment
    int signal;        // SIGTERM: the quit's exit
  };
  for (const Case c : {Case{"embedding", SIGKILL}, Case{"separate", SIGTERM}, Case{"separate", SIGKILL}}) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.signal));
    fs::remove_all(folder);
    fs::create_directories(folder / diarization::kSegmentationFolder);
    fs::copy_file(written->segmentation, folder / diarization::kSegmentationFolder / "model.onnx");
    fs::copy_file(written->embedding, folder / diarization::kEmbeddingModelFile);
    if (started_now().empty()) add_running("cut-off");
    sql("UPDATE meetings SET diarization_status = 'running' WHERE id = 'cut-off'");

    const std::string program = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env{"BRISEL_TEST_SEPARATION_MODELS=" + folder.string(), "BRISEL_TEST_SEPARATION_SECONDS=600"};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=SeparatingProgram.SeparatesUntilEnded";
    std::vector<char*> argv{const_cast<char*>(program.c_str()), filter.data(), nullptr};
    pid_t separating = 0;
    ASSERT_EQ(posix_spawn(&separating, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    std::optional<pid_t> speaker;
    ASSERT_TRUE(test_support::eventually([&] { return (speaker = speaker_child_of(separating, c.step)).has_value(); }, 120s))
        << "the speaker program did not come to its " << c.step;
    ::kill(separating, c.signal);
    int wait_status = 0;
    ASSERT_EQ(waitpid(separating, &wait_status, 0), separating);
    // Its parent gone, the speaker program is reaped by whoever adopts it, in its own time.
    EXPECT_TRUE(test_support::eventually([&] { return test_support::process_ended(*speaker); }, 30s)) << "the speaker program outlived the program";

    diarization::models_ready(h.app()).store(true);
    test_support::LogCapture log;
    run({});
    task.join();
    EXPECT_EQ(started_now().back(), "cut-off") << "resumed";
    EXPECT_TRUE(fs::exists(folder / diarization::kSegmentationFolder / "model.onnx"));
    EXPECT_TRUE(fs::exists(folder / diarization::kEmbeddingModelFile));
    EXPECT_EQ(log.count("The last run ended while the speaker separation of meeting cut-off was under way; it is resumed with its models"),
              std::string(c.step) == "separate" ? 1u : 0u);
    EXPECT_TRUE(webhooks().empty());
    end_job();
  }
}

TEST_F(Recovery, ModelsThatNeverComeFailEachMeetingAfterItsOwnWait) {
  diarization::models_ready(h.app()).store(false);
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
  diarization::models_ready(h.app()).store(true);
  run({});
  task.join();
  EXPECT_TRUE(test_support::eventually([&] { return status("q1") == "completed" && status("q2") == "completed"; }, 60s))
      << "the two recovered jobs did not complete";
  wait_idle();
  EXPECT_EQ(webhooks(), (std::vector<std::pair<std::string, std::string>>{{"q1", "completed"}, {"q2", "completed"}}));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM diarization_queue"), 0);

  diarization::models_ready(h.app()).store(false);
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
  diarization::models_ready(h.app()).store(true);
  diarization::separation_runs(h.app())->in_progress.store(true);
  test_support::LogCapture log;
  EXPECT_TRUE(diarization::reconcile_stale_diarization_on_startup(h.app(), pool()).empty());
  EXPECT_EQ(status("a"), "running");
  EXPECT_TRUE(diarization::separation_runs(h.app())->in_progress.load()) << "the running job keeps its flag";
  EXPECT_EQ(log.count("Skipping startup diarization sweep: a diarization job is already in progress"), 1u);

  diarization::separation_runs(h.app())->in_progress.store(false);
}

TEST_F(Recovery, AMeetingWaitsAtMostThirtyMinutesForARunningJob) {
  diarization::models_ready(h.app()).store(true);
  diarization::separation_runs(h.app())->in_progress.store(true);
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
