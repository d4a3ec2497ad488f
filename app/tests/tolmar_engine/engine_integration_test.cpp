// The Danish engine holder over a tiny real model on a manual clock: loading once per version,
// failed loads, transcription, the idle unload and its trace lines.

#include "tolmar_engine/engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "core_support/environment_scope.h"
#include "audio/running_recording.h"
#include "engines/tolmar/model.h"
#include "support/command_harness.h"
#include "support/scratch_dir.h"
#include "tiny_tolmar.h"

namespace {
namespace engine_integration_test {

namespace fs = std::filesystem;
using namespace app_lib::tolmar_engine;
using brisel_core::sync::ManualClock;
using brisel_core::test_support::ScratchDir;
using std::chrono::seconds;

// A file that cannot be opened gives an empty list, so a log that was never written shows up as a
// failed comparison.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The model files are written once and shared by all the tests, which only read them. The clock,
// the recording flag and the trace lines are new for each test, and time passes only when a test
// advances the clock.
class TolmarEngineTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    auto good = app_lib::test_support::tiny_tolmar(dir_->path() / "models" / "tolmar" / "tolmar-v5-tiny");
    auto other = app_lib::test_support::tiny_tolmar(dir_->path() / "models" / "tolmar" / "tolmar-other");
    auto written = brisel_core::test_support::write_tolmar_models({good, other});
    ASSERT_TRUE(written.has_value()) << written.error();
    // A version whose folder lacks its vocabulary.
    fs::copy(good.folder, dir_->path() / "models" / "tolmar" / "tolmar-broken");
    // Just one file is removed, so the load error has exactly one name to list.
    fs::remove(dir_->path() / "models" / "tolmar" / "tolmar-broken" / "tokenizer.json");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The clock and the recording check are always the fixture's, whatever the caller passes; a
  // trace is kept if given, and load and transcribe go through untouched. The functions set here
  // hold the fixture's address, so the engine must not outlive the test.
  std::shared_ptr<TolmarEngine> engine(EngineSeams extra = {}) {
    extra.clock = clock;
    extra.is_recording = [this] { return recording.load(); };
    if (!extra.trace) {
      extra.trace = [this](const std::string& line) {
        // One test transcribes on a second thread, so lines can be added while the test's own
        // thread is at work.
        std::lock_guard lock(mutex);
        traces.push_back(line);
      };
    }
    return std::make_shared<TolmarEngine>(std::move(extra));
  }
  std::vector<std::string> trace_lines() {
    std::lock_guard lock(mutex);
    return traces;
  }
  static fs::path models() { return dir_->path() / "models"; }

  static inline ScratchDir* dir_ = nullptr;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::atomic<bool> recording{false};
  std::mutex mutex;
  std::vector<std::string> traces;
};

TEST_F(TolmarEngineTest, LoadsOncePerVersionAndAFailedLoadKeepsTheModel) {
  auto e = engine();
  EXPECT_FALSE(e->current_model().has_value());
  ASSERT_TRUE(e->ensure_loaded(models(), "tolmar-v5-tiny").has_value());
  ASSERT_TRUE(e->ensure_loaded(models(), "tolmar-v5-tiny").has_value());
  const fs::path folder = models() / "tolmar" / "tolmar-v5-tiny";
  // Two calls but one pair of lines: the second found the version already loaded and did nothing.
  // The duration is 0.0s because the manual clock does not move during the load.
  EXPECT_EQ(trace_lines(), (std::vector<std::string>{"loading tolmar-v5-tiny from " + folder.string(), "loaded tolmar-v5-tiny in 0.0s"}));
  EXPECT_EQ(e->current_model(), "tolmar-v5-tiny");

  auto failed = e->ensure_loaded(models(), "tolmar-broken");
  ASSERT_FALSE(failed.has_value());
  const std::string message = "tolmar model files missing in " + (models() / "tolmar" / "tolmar-broken").string() + ": tokenizer.json";
  EXPECT_EQ(failed.error().message, message);
  EXPECT_EQ(trace_lines().back(), "load failed: " + message);
  EXPECT_EQ(e->current_model(), "tolmar-v5-tiny");
  // Checks that the model kept after the failed load still works, not merely that its name is
  // still reported.
  auto text = e->transcribe(app_lib::test_support::tiny_tolmar_audio(16'000), "da");
  ASSERT_TRUE(text.has_value()) << text.error().chain();
  EXPECT_EQ(*text, "hej");

  // Another version replaces the loaded one.
  ASSERT_TRUE(e->ensure_loaded(models(), "tolmar-other").has_value());
  EXPECT_EQ(e->current_model(), "tolmar-other");
  e->unload();
  e->unload();
  EXPECT_FALSE(e->is_model_loaded());
  EXPECT_FALSE(e->current_model().has_value());
  const auto lines = trace_lines();
  // One line for the whole test: the second unload found nothing to do, and replacing
  // tolmar-v5-tiny with tolmar-other did not write one either.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "unloaded"), 1);
}

TEST_F(TolmarEngineTest, TranscriptionWithoutAModelFails) {
  auto e = engine();
  // At 16,000 samples a second, 1,600 samples are the 0.1s in the trace line. The failure is both
  // returned and traced.
  auto text = e->transcribe(std::vector<float>(1'600, 0.0f), "da");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "No tolmar model loaded");
  EXPECT_EQ(trace_lines(), (std::vector<std::string>{"0.1s audio failed: No tolmar model loaded"}));
}

TEST_F(TolmarEngineTest, TraceLinesCarryTheirTimesAndDurations) {
  // The expected times below are in UTC, so the zone is fixed; otherwise they would shift with the
  // machine's own.
  const brisel_core::test_support::EnvironmentScope utc("TZ", "UTC");
  ScratchDir logs;
  const fs::path file = logs.path() / "tolmar" / "trace.log";
  TraceLog log(clock);
  // Lines reach the file only once it is set, and setting it deletes an older log.
  log.write("before");
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "from an earlier run\n";
  log.set_once(file);
  // The second path must be ignored. The check at the end that elsewhere.log does not exist
  // depends on this call.
  log.set_once(logs.path() / "elsewhere.log");

  EngineSeams seams;
  seams.trace = [&log](const std::string& line) { log.write(line); };
  // Moving the clock inside the load makes the measured duration exact: 05.825 plus 1.3 seconds
  // gives the 07.125 of the "loaded" line.
  seams.load = [this](const fs::path& dir) {
    clock->advance(std::chrono::milliseconds(1'300));
    return brisel_core::engines::tolmar::model::TolmarModel::load(dir);
  };
  seams.transcribe = [this](brisel_core::engines::tolmar::model::TolmarModel& model, std::span<const float> samples,
                            const std::string& language) {
    // Another 250 ms gives 07.375 and the 0.25s of the last line.
    clock->advance(std::chrono::milliseconds(250));
    return model.transcribe(samples, language);
  };
  auto e = engine(std::move(seams));
  // Set before the first traced call: 14 hours, 3 minutes and 5,825 ms are 14:03:05.825, the time
  // of the first line.
  clock->set_wall(std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + std::chrono::hours(14) + std::chrono::minutes(3) +
                  std::chrono::milliseconds(5'825));
  ASSERT_TRUE(e->ensure_loaded(models(), "tolmar-v5-tiny").has_value());
  // 32,000 samples are the 2.0s of audio in the trace, and the answer "hej" is its 3 chars.
  ASSERT_TRUE(e->transcribe(app_lib::test_support::tiny_tolmar_audio(32'000), "da").has_value());

  const fs::path folder = models() / "tolmar" / "tolmar-v5-tiny";
  EXPECT_EQ(lines_of(file), (std::vector<std::string>{"14:03:05.825 loading tolmar-v5-tiny from " + folder.string(),
                                                      "14:03:07.125 loaded tolmar-v5-tiny in 1.3s",
                                                      "14:03:07.375 2.0s audio -> 0.25s: 3 chars"}));
  EXPECT_FALSE(fs::exists(logs.path() / "elsewhere.log"));
}

TEST_F(TolmarEngineTest, UnloadsTwoMinutesAfterTheLastUse) {
  auto e = engine();
  ASSERT_TRUE(e->ensure_loaded(models(), "tolmar-v5-tiny").has_value());
  // One second short of the limit and then exactly on it, which pins the span at 120 seconds.
  // Asking is_model_loaded in between must not count as a use, or the model would stay.
  clock->advance(seconds(119));
  EXPECT_TRUE(e->is_model_loaded());
  clock->advance(seconds(1));
  EXPECT_FALSE(e->is_model_loaded());
  EXPECT_EQ(trace_lines().back(), "unloaded");

  // A use at T + 60 s moves the unload to T + 180 s.
  ASSERT_TRUE(e->ensure_loaded(models(), "tolmar-v5-tiny").has_value());
  clock->advance(seconds(60));
  ASSERT_TRUE(e->transcribe(app_lib::test_support::tiny_tolmar_audio(1'600), "da").has_value());
  // Now at T + 179 s. Counted from the load, the model would have gone at T + 120 s.
  clock->advance(seconds(119));
  EXPECT_TRUE(e->is_model_loaded());
  clock->advance(seconds(1));
  EXPECT_FALSE(e->is_model_loaded());
}

TEST_F(TolmarEngineTest, ARecordingHoldsTheModelInStepsOfTwoMinutes) {
  auto e = engine();
  ASSERT_TRUE(e->ensure_loaded(models(), "tolmar-v5-tiny").has_value());
  recording = true;
  clock->advance(seconds(120));
  // Now at T + 720 s, with the checks at every multiple of 120 seconds passed while the recording
  // ran.
  clock->advance(seconds(600));
  EXPECT_TRUE(e->is_model_loaded());
  // The recording ends at T + 770 s; the next check is at T + 840 s.
  clock->advance(seconds(50));
  recording = false;
  // Now at T + 839 s. The end of a recording neither unloads the model at once nor starts a new
  // idle span, which would have lasted until T + 890 s; the model goes at the check already due, 7
  // x 120 s after the load.
  clock->advance(seconds(69));
  EXPECT_TRUE(e->is_model_loaded());
  clock->advance(seconds(1));
  EXPECT_FALSE(e->is_model_loaded());
}

TEST_F(TolmarEngineTest, ATranscriptionLongerThanTheIdleSpanIsNotCutShort) {
  // The first promise tells the test that the transcription is inside the model, the second keeps
  // it there until the clock has moved. A promise can be set only once, so this engine can
  // transcribe only once.
  std::promise<void> started, finish;
  auto finish_future = finish.get_future().share();
  EngineSeams seams;
  seams.transcribe = [&](brisel_core::engines::tolmar::model::TolmarModel& model, std::span<const float> samples, const std::string& language) {
    started.set_value();
    finish_future.wait();
    return model.transcribe(samples, language);
  };
  auto e = engine(std::move(seams));
  ASSERT_TRUE(e->ensure_loaded(models(), "tolmar-v5-tiny").has_value());
  auto running = std::async(std::launch::async, [&] { return e->transcribe(app_lib::test_support::tiny_tolmar_audio(16'000), "da"); });
  started.get_future().wait();
  // The idle span passes while the transcription holds the model: the check comes again later.
  clock->advance(seconds(120));
  // Comes only after advance has returned, so an idle check that waited for the running
  // transcription would hang the test.
  finish.set_value();
  auto text = running.get();
  ASSERT_TRUE(text.has_value()) << text.error().chain();
  EXPECT_EQ(*text, "hej");
  EXPECT_TRUE(e->is_model_loaded());
  // The postponed check finds the model idle and unloads it, so a long transcription delays the
  // unload but does not cancel it.
  clock->advance(seconds(120));
  EXPECT_FALSE(e->is_model_loaded());
}

// The application's engine stays loaded while its own application records, on its application's
// clock: a recording of another application of the process holds none of it.
TEST_F(TolmarEngineTest, AnApplicationsModelIsHeldByItsOwnRecordingAlone) {
  app_lib::test_support::CommandHarness first, second;
  // Both applications get the fixture's clock before the engine is first asked for, so that
  // advancing it moves the application's engine too. manage must answer true, or the application
  // would go on with another clock.
  for (auto* h : {&first, &second}) ASSERT_TRUE(h->app().state().manage<brisel_core::sync::Clock>(clock));
  auto e = app_lib::tolmar_engine::engine_of(first.app());
  ASSERT_TRUE(e->ensure_loaded(models(), "tolmar-v5-tiny").has_value());
  app_lib::audio::recording_commands::running_flags(second.app()).begin();
  clock->advance(seconds(120));
  EXPECT_FALSE(e->is_model_loaded()) << "the second's recording kept the first's model";

  // Loaded again because the step above unloaded it. The second application's recording is still
  // running, so only the first one's own flag makes the difference now.
  ASSERT_TRUE(e->ensure_loaded(models(), "tolmar-v5-tiny").has_value());
  app_lib::audio::recording_commands::running_flags(first.app()).begin();
  // Twice the idle span, so the model has to be held past more than one check.
  clock->advance(seconds(240));
  EXPECT_TRUE(e->is_model_loaded());
  app_lib::audio::recording_commands::running_flags(first.app()).end();
  app_lib::audio::recording_commands::running_flags(second.app()).end();
}

}  // namespace engine_integration_test
}  // namespace
