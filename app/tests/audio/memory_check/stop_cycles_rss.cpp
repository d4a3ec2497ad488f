// What a day of recordings leaves in the program's memory: each recording loads the speech model
// on one thread, recognises on another while a third holds the pipeline's samples, and lets all
// of it go at the stop, which then hands the allocator's free memory back. Over 30 such cycles in
// one process the anonymous resident memory after the last may be at most 1.25 times the most it
// was after any of the first five, by when each arena has served the threads of a recording (the
// second arena's share comes in at the third cycle or so, with the order the threads happen to
// take them). A program of its own: it sets the allocator as the program does at start.
//
// BRISEL_CHECK_DEFAULT_ALLOCATOR=1 runs the same cycles on the allocator as it is by default and
// without the release at the stop, for comparison: pinned to two processors it holds 79 MB after
// thirty cycles against 29 MB; with more processors the default opens more arenas, and grows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/allocator.h"
#include "support/scratch_dir.h"
#include "support/synthetic_whisper_model.h"
#include "whisper_engine/whisper_engine.h"

namespace {

using app_lib::whisper_engine::whisper_engine::WhisperEngine;

// The program's anonymous resident memory, what the allocator holds: the resident pages of its
// code and of the files it maps come and go with the page cache (a machine short of memory takes
// them back and reads them in again), so they would move the figures by tens of megabytes.
double resident_megabytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stod(line.substr(8)) * 1024 / 1e6;
  }
  return 0;
}

TEST(StopCycles, ThirtyRecordingsLeaveTheMemoryOfTheFirstFive) {
  const bool as_by_default = std::getenv("BRISEL_CHECK_DEFAULT_ALLOCATOR") != nullptr;
  if (!as_by_default) app_lib::platform::limit_allocator_arenas();
  brisel_core::test_support::ScratchDir dir;
  // The smallest model, ending its text at once, keeps each cycle to one encoder pass; its tensors
  // and the recognition's working buffers still come from the threads' arenas as a real model's do.
  brisel_core::test_support::WhisperShape small;
  small.n_vocab = 51865;
  small.ends_at_once = true;
  ASSERT_TRUE(brisel_core::test_support::write_synthetic_whisper_model(dir.path() / "ggml-tiny.bin", small));
  std::vector<float> audio(16000 * 5);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
  auto engine = WhisperEngine::new_with_models_dir(dir.path()).value();
  engine->discover_models();

  double after_first_five = 0;
  for (int cycle = 1; cycle <= 30; ++cycle) {
    std::thread([&] {
      auto loaded = engine->load_model("tiny");
      ASSERT_TRUE(loaded) << loaded.error();
    }).join();
    if (HasFailure()) return;
    std::thread recognising([&] { EXPECT_TRUE(engine->transcribe_audio_scored(audio, "en", std::nullopt)); });
    std::thread buffering([] {
      // Two minutes of the pipeline's samples, held in pieces as its windows are.
      std::vector<std::vector<float>> windows(200, std::vector<float>(9600, 0.1f));
      EXPECT_EQ(windows.back().back(), 0.1f);
    });
    recognising.join();
    buffering.join();
    std::thread([&] { EXPECT_TRUE(engine->unload_model()); }).join();
    if (!as_by_default) app_lib::platform::release_free_memory();
    if (cycle <= 5) after_first_five = std::max(after_first_five, resident_megabytes());
  }
  const double after_last = resident_megabytes();
  RecordProperty("megabytes_after_first_five", static_cast<int>(after_first_five));
  RecordProperty("megabytes_after_thirtieth", static_cast<int>(after_last));
  std::printf("%.0f MB after the first five cycles, %.0f MB after the thirtieth: %.2fx\n", after_first_five, after_last, after_last / after_first_five);
  EXPECT_LE(after_last, 1.25 * after_first_five) << after_first_five << " MB at most after the first five cycles, " << after_last
                                                 << " MB after the thirtieth";
}

}  // namespace
