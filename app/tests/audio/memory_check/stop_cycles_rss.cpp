// What a day of recordings leaves in the program's memory: each recording loads the speech model
// on one thread, recognises on another while a third holds the pipeline's samples, and lets all
// of it go at the stop, which then hands the allocator's free memory back. Over 30 such cycles in
// one process the resident memory after the last may be at most 1.25 times what it is after the
// second. A program of its own: it sets the allocator as the program does at start.
//
// BRISEL_CHECK_DEFAULT_ALLOCATOR=1 runs the same cycles on the allocator as it is by default and
// without the release at the stop, which shows the growth the settings are there to stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/allocator.h"
#include "support/scratch_dir.h"
#include "support/synthetic_whisper_model.h"
#include "whisper_engine/whisper_engine.h"

namespace {

using app_lib::whisper_engine::whisper_engine::WhisperEngine;

double resident_megabytes() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

TEST(StopCycles, ThirtyRecordingsLeaveTheMemoryOfTheSecond) {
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

  double after_second = 0;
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
    if (cycle == 2) after_second = resident_megabytes();
  }
  const double after_last = resident_megabytes();
  RecordProperty("megabytes_after_second", static_cast<int>(after_second));
  RecordProperty("megabytes_after_thirtieth", static_cast<int>(after_last));
  std::printf("%.0f MB after the second cycle, %.0f MB after the thirtieth: %.2fx\n", after_second, after_last, after_last / after_second);
  EXPECT_LE(after_last, 1.25 * after_second) << after_second << " MB after the second cycle, " << after_last << " MB after the thirtieth";
}

}  // namespace
