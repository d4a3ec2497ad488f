// Release to paste: the time from the key-up to the text on the clipboard and the keys sent, with
// an engine that answers at once and a desktop whose clipboard and keys cost nothing (its
// application takes the words at once), beside the paste's own fixed wait (50 ms before the keys)
// slept alone. What the first has over the second is the controller's and the session's own cost
// at the release.
#include <benchmark/benchmark.h>

#include <thread>

#include "audio/fakes.h"
#include "dictation/commands.h"
#include "dictation/session.h"
#include "dictation/text_insert.h"
#include "shell/app_handle.h"
#include "shell/store.h"
#include "support/fake_audio_host.h"
#include "support/scratch_dir.h"

namespace {

using namespace app_lib;
namespace ti = dictation::text_insert;

// A clipboard and keys that only keep what they are given.
ti::Desktop free_desktop() {
  struct Board : ti::Clipboard {
    std::optional<std::string> text = std::string("earlier");
    std::optional<std::string> read_text() override { return text; }
    std::expected<void, std::string> write_text(const std::string& t) override {
      text = t;
      return {};
    }
    // The application takes the words at once.
    std::size_t takes_so_far() override { return 0; }
    bool wait_taken_by(std::uint32_t, std::size_t, std::chrono::milliseconds) override { return true; }
    bool still_ours() override { return true; }
  };
  struct Keys : ti::KeySimulator {
    std::expected<void, std::string> hold_for(std::uint32_t) override { return {}; }
    std::expected<void, std::string> press_modifier() override { return {}; }
    std::expected<void, std::string> click_v() override { return {}; }
    std::expected<void, std::string> release_modifier() override { return {}; }
  };
  ti::Desktop d;
  d.is_trusted = [] { return true; };
  d.open_clipboard = [] { return std::expected<std::unique_ptr<ti::Clipboard>, std::string>(std::make_unique<Board>()); };
  d.open_simulator = [] { return std::expected<std::unique_ptr<ti::KeySimulator>, std::string>(std::make_unique<Keys>()); };
  d.focused_window = [] { return std::expected<std::uint32_t, std::string>(7u); };
  d.wait = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); };
  return d;
}

void BM_ReleaseToPaste(benchmark::State& state) {
  brisel_core::test_support::ScratchDir dir;
  shell::Runtime runtime;
  shell::AppPaths paths;
  paths.data = dir.path();
  shell::AppHandle app(runtime, paths);
  (void)app.state().manage(std::make_shared<shell::Stores>(app.app_data_dir()));
  auto host = std::make_shared<test_support::FakeAudioHost>();
  host->add(test_support::FakeAudioHost::input("Desk Mic", "mic"));
  host->default_input = "mic";

  dictation::session::SessionSeams seams;
  seams.host = host;
  seams.clock = brisel_core::sync::system_clock();
  seams.make_detector = [](std::uint32_t, std::uint32_t) -> std::expected<std::unique_ptr<audio::vad::SpeechDetector>, std::string> {
    return std::make_unique<audio::test::ScriptedDetector>(std::make_shared<audio::test::DetectorLog>(),
                                                            std::deque<audio::test::ScriptedDetector::Planned>{},
                                                            std::vector<audio::vad::SpeechSegment>{audio::test::speech(16000, 0)});
  };
  seams.validate_transcription_model_ready = [](shell::AppHandle&) { return std::expected<void, std::string>(); };
  seams.transcribe = [](shell::AppHandle&, std::vector<float>, const std::optional<std::string>&) {
    return std::expected<std::string, std::string>("hello world");
  };
  (void)app.state().manage(std::make_shared<dictation::session::SessionSeams>(std::move(seams)));
  dictation::commands::ControllerSeams controller;
  std::atomic<int> pasted{0};
  controller.insert_text = [&pasted](shell::AppHandle&, const std::string& text) {
    auto done = ti::insert_text_at_cursor(text, free_desktop());
    if (done) ++pasted;
    return done;
  };
  (void)app.state().manage(std::make_shared<dictation::commands::ControllerSeams>(std::move(controller)));

  const std::vector<float> second(48000, 0.1f);
  for (auto _ : state) {
    state.PauseTiming();
    dictation::commands::on_hotkey_pressed(app);
    host->deliver_floats("mic", second);
    state.ResumeTiming();
    dictation::commands::on_hotkey_released(app);
  }
  if (pasted.load() != static_cast<int>(state.iterations())) state.SkipWithError("a dictation was not pasted");
  runtime.shutdown();
}
BENCHMARK(BM_ReleaseToPaste)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_FixedWaitsAlone(benchmark::State& state) {
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
BENCHMARK(BM_FixedWaitsAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
