// Per-source WAV files: written in order, made only once a consent hold lets them, swept at launch.
#include <gtest/gtest.h>

#include <fstream>

#include "audio/diarization/transient_sink.h"
#include "audio/recording/persistence_gate.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"

namespace app_lib::audio::transient_sink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The hold as the recording lends it to the writers.
FollowedHold followed(const persistence_gate::HoldHandle& hold) {
  // The cap is read once, here, while the state is a call on a captured copy of the handle, so a
  // writer that asks again later sees a release or discard made through the test's own handle.
  return {.cap_seconds = hold.status().cap_seconds, .state = [hold] { return hold.state(); }};
}

// A ramp that starts exactly at `first` and repeats every 100 samples, so block(28800, 0.1f) runs
// from 0.1 to 0.199 over and over. The first sample tells the tests which block they are looking
// at.
std::vector<float> block(std::size_t n, float first) {
  std::vector<float> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = first + 0.001f * float(i % 100);
  return b;
}

TEST(TransientWriter, WritesEveryBlockInOrderAndAnEmptyFileWhenNothingCame) {
  brisel_core::test_support::ScratchDir dir;
  shell::Runtime runtime{2};
  const fs::path folder = transient_dir(dir.path(), "Weekly sync_2024-05-02_10-00");
  EXPECT_EQ(folder, dir.path() / "tmp_diarization" / "Weekly sync_2024-05-02_10-00");

  auto [tx, rx] = shell::unbounded_channel<std::vector<float>>();
  auto mic = spawn_transient_writer(runtime, std::move(rx), folder / "mic_only.wav", 48000);
  auto [quiet_tx, quiet_rx] = shell::unbounded_channel<std::vector<float>>();
  // This writer's channel is closed without a block, and it must still leave a readable WAV with
  // no samples.
  auto sys = spawn_transient_writer(runtime, std::move(quiet_rx), folder / "sys_only.wav", 48000);
  std::vector<float> expected;
  for (int i = 0; i < 5; ++i) {
    // Each block is 28800 samples, 0.6 s at 48000 Hz, and starts at its own value (0, 0.1, up to
    // 0.4), so blocks swapped, lost or doubled would fail the comparison with `expected`.
    auto b = block(28800, 0.1f * float(i));
    expected.insert(expected.end(), b.begin(), b.end());
    tx.send(std::move(b));
  }
  { auto end = std::move(tx); }
  { auto end = std::move(quiet_tx); }
  // The writers run until their channels close, so both senders are destroyed first. The bounded
  // wait turns a writer that does not finish into a failed check before the blocking get().
  ASSERT_EQ(mic.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(mic.get());
  ASSERT_TRUE(sys.get());

  auto written = brisel_core::test_support::read_wav(folder / "mic_only.wav");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->rate, 48000);
  EXPECT_EQ(written->samples, expected);
  auto empty = brisel_core::test_support::read_wav(folder / "sys_only.wav");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->samples.empty());
}

TEST(TransientWriter, UnderAHoldTheFileWaitsForTheRelease) {
  brisel_core::test_support::ScratchDir dir;
  shell::Runtime runtime{2};
  persistence_gate::HoldHandle hold(600.0);
  auto [tx, rx] = shell::unbounded_channel<std::vector<float>>();
  const fs::path file = dir.path() / "t" / "mic_only.wav";
  auto writer = spawn_transient_writer(runtime, std::move(rx), file, 48000, followed(hold));
  tx.send(block(28800, 0.1f));
  tx.send(block(28800, 0.2f));
  // Time passing is what is checked here: over one of the writer's looks at the hold (every
  // 250 ms, in real time), nothing is made while the hold lasts.
  std::this_thread::sleep_for(400ms);
  // The folder is checked rather than the file: not even the directory may appear before the
  // release.
  EXPECT_FALSE(fs::exists(file.parent_path()));
  hold.release_into(nullptr);
  EXPECT_TRUE(test_support::eventually([&] { return fs::exists(file); })) << "made at the release, before any later block";
  tx.send(block(28800, 0.3f));
  { auto end = std::move(tx); }
  ASSERT_TRUE(writer.get());
  auto written = brisel_core::test_support::read_wav(file);
  ASSERT_TRUE(written);
  // The two blocks held in memory and the one sent after the release make 86400 samples, so
  // nothing held was dropped.
  ASSERT_EQ(written->samples.size(), 3u * 28800);
  EXPECT_FLOAT_EQ(written->samples[0], 0.1f);  // from the recording's beginning
  EXPECT_FLOAT_EQ(written->samples[28800], 0.2f);
  EXPECT_FLOAT_EQ(written->samples[2 * 28800], 0.3f);
}

TEST(TransientWriter, DiscardedOrOverflowingHoldsNeverMakeAFile) {
  test_support::LogCapture log;
  brisel_core::test_support::ScratchDir dir;
  shell::Runtime runtime{2};
  struct Case {
    const char* name;
    double cap_seconds;
    bool discard;
    bool release_after;
  };
  // In the second case the cap is 1 s: the three blocks sent below hold 1.8 s, and the second
  // already brings the total to 1.2 s.
  const Case cases[] = {{"discarded", 600.0, true, false}, {"past its own cap", 1.0, false, true}};
  for (const auto& c : cases) {
    persistence_gate::HoldHandle hold(c.cap_seconds);
    auto [tx, rx] = shell::unbounded_channel<std::vector<float>>();
    const fs::path file = dir.path() / c.name / "sys_only.wav";
    auto writer = spawn_transient_writer(runtime, std::move(rx), file, 48000, followed(hold));
    for (int i = 0; i < 3; ++i) tx.send(block(28800, 0.1f));
    if (c.release_after) {
      // The release has to wait until the cap has been hit. Released earlier, the writer could
      // still have the whole beginning and would rightly make the file.
      ASSERT_TRUE(test_support::eventually([&] { return log.count_starting("Held per-source audio reached its memory cap") == 1; })) << c.name;
    }
    if (c.discard) hold.discard();
    if (c.release_after) hold.release_into(nullptr);  // its beginning is gone: no file at all
    tx.send(block(28800, 0.1f));
    { auto end = std::move(tx); }
    // Giving up the audio is not an error: the writer still reports success.
    ASSERT_TRUE(writer.get()) << c.name;
    EXPECT_FALSE(fs::exists(file.parent_path())) << c.name;
  }
  // Counted over both cases: the discarded hold stays far below its 600 s cap, and the overflowing
  // one logs once although more blocks follow.
  EXPECT_EQ(log.count_starting("Held per-source audio reached its memory cap"), 1u);
}

TEST(TransientWriter, SweepRemovesEverythingLeftOver) {
  test_support::LogCapture log;
  brisel_core::test_support::ScratchDir dir;
  fs::create_directories(dir.path() / "tmp_diarization" / "Old meeting");
  // A file that is no WAV, inside a meeting's folder, shows that the sweep takes the whole tree
  // and not only audio.
  std::ofstream(dir.path() / "tmp_diarization" / "Old meeting" / "notes.txt") << "x";
  sweep_stale_transient_files(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "tmp_diarization"));
  EXPECT_EQ(log.count("Swept stale transient diarization audio at \"" + (dir.path() / "tmp_diarization").string() + "\""), 1u);
  sweep_stale_transient_files(dir.path());  // nothing there: nothing logged
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace app_lib::audio::transient_sink
