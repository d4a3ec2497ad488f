// Encoding and joining with the real FFmpeg, and every way a run of it can fail.
#include <gtest/gtest.h>

#include <fstream>
#include <numbers>
#include <sstream>

#include "audio/codec/encode_ffmpeg.h"
#include "audio/ffmpeg_tools.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "sync/cancel_token.h"

namespace app_lib::audio::encode_ffmpeg {
namespace {

namespace fs = std::filesystem;

// A mono 440 Hz sine at 48 kHz that peaks at the given amplitude, so 48,000 samples make one
// second and 4,800 make a tenth of one.
std::vector<float> tone(std::size_t n, float amplitude) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * double(i) / 48000.0));
  return s;
}

// A view onto the vector's own memory, so the vector must outlive its use. A temporary in the same
// call is fine, because it lives until the full expression ends.
std::span<const std::byte> bytes(const std::vector<float>& s) { return std::as_bytes(std::span(s)); }

using brisel_core::test_support::read_file;

// Looks for the two kinds of working file by name: the encoder's partial output and the merge's
// list of inputs. It reads only the folder itself and does not go into subfolders.
bool has_partial_files(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".partial" || e.path().filename().string().find("_concat_list") != std::string::npos) return true;
  }
  return false;
}

// Pins the program to one path, so these tests need an FFmpeg installed there. A default FfmpegRun
// has to find one first.
const FfmpegRun kReal = FfmpegRun::with_program("/usr/bin/ffmpeg");

TEST(EncodeFfmpeg, OneSecondBecomesAacAt48kHzInMp4) {
  brisel_core::test_support::ScratchDir dir;
  const auto out = dir.path() / "audio_chunk_000.mp4";
  const auto samples = tone(48000, 0.5f);
  ASSERT_TRUE(encode_single_audio(bytes(samples), 48000, 1, out, FfmpegRun()));  // the located FFmpeg
  const auto probe = test::ffprobe(out);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->codec, "aac");
  EXPECT_EQ(probe->sample_rate, 48000);
  EXPECT_EQ(probe->channels, 1);
  // AAC stores sound in frames of 1,024 samples, so the length may be off by up to one frame,
  // about 21 ms at 48 kHz.
  EXPECT_NEAR(probe->duration, 1.0, 1024.0 / 48000);
  EXPECT_FALSE(has_partial_files(dir.path()));
}

TEST(EncodeFfmpeg, FailuresLeaveNothingBehind) {
  brisel_core::test_support::ScratchDir dir;
  const auto samples = tone(4800, 0.5f);
  FfmpegRun none;
  // An empty answer from the search stands for a machine without FFmpeg, whatever is installed on
  // the one running the test.
  none.locate = [] { return std::optional<fs::path>(); };
  struct Case {
    const char* name;
    std::vector<float> data;
    FfmpegRun run;
    std::string error_start;
  };
  // Each case stops at a later stage than the one before: the data check, the search, the start of
  // the process, and its exit status. The first uses the real FFmpeg, so only the empty data can
  // be what fails.
  const Case cases[] = {
      {"no data", {}, kReal, "No audio data provided for encoding"},
      {"no ffmpeg", samples, none, "FFmpeg not found. Please install FFmpeg to save recordings."},
      {"cannot start", samples, FfmpegRun::with_program(dir.path() / "missing" / "ffmpeg"), "Failed to spawn FFmpeg process: No such file"},
      {"fails", samples, FfmpegRun::with_program("/bin/false"), "FFmpeg process failed with status: exit status: 1"},
  };
  for (const auto& c : cases) {
    const auto out = dir.path() / (std::string(c.name) + ".mp4");
    auto encoded = encode_single_audio(bytes(c.data), 48000, 1, out, c.run);
    ASSERT_FALSE(encoded) << c.name;
    // Only the start of the message is compared, since what follows it can depend on the system or
    // the process.
    EXPECT_TRUE(encoded.error().starts_with(c.error_start)) << c.name << ": " << encoded.error();
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
  // The cases share one folder, so a working file left by any of them shows up here.
  EXPECT_FALSE(has_partial_files(dir.path()));

  // A finished file is never replaced, and a stale partial file of a killed run is no obstacle.
  const auto kept = dir.path() / "kept.mp4";
  std::ofstream(kept) << "earlier audio";
  // The samples and the program are good, so the existing output is the one reason left to refuse.
  EXPECT_FALSE(encode_single_audio(bytes(samples), 48000, 1, kept, kReal));
  EXPECT_EQ(read_file(kept), "earlier audio");
  const auto fresh = dir.path() / "fresh.mp4";
  // Puts the leftover exactly where the encoder will write its own partial file.
  std::ofstream(partial_path_for(fresh)) << "half written";
  EXPECT_TRUE(encode_single_audio(bytes(samples), 48000, 1, fresh, kReal));
  EXPECT_TRUE(test::ffprobe(fresh));
}

TEST(EncodeFfmpeg, ConcatListQuotesApostrophes) {
  // Inside single quotes an apostrophe cannot be escaped, so the line closes the quote, adds an
  // escaped apostrophe and opens the quote again. Without the C++ escaping, Bob's is written as
  // Bob'\''s.
  EXPECT_EQ(concat_list_line("/rec/Bob's sync/.checkpoints/audio_chunk_000.mp4"),
            "file '/rec/Bob'\\''s sync/.checkpoints/audio_chunk_000.mp4'\n");
  // The partial file sits beside its target under a hidden name, and its last extension is the one
  // has_partial_files looks for.
  EXPECT_EQ(partial_path_for("/rec/m/audio.mp4"), fs::path("/rec/m/.audio.mp4.partial"));
}

TEST(EncodeFfmpeg, MergeJoinsInOrderThroughAFolderWithAnApostrophe) {
  brisel_core::test_support::ScratchDir root;
  const fs::path dir = root.path() / "Bob's sync_2025-03-04_09-30";
  fs::create_directories(dir);
  const auto quiet = dir / "a.mp4";
  const auto loud = dir / "b.mp4";
  // The two inputs differ only in loudness, so the levels of the merged file tell which one came
  // first.
  ASSERT_TRUE(encode_single_audio(bytes(tone(48000, 0.01f)), 48000, 1, quiet, kReal));
  ASSERT_TRUE(encode_single_audio(bytes(tone(48000, 0.6f)), 48000, 1, loud, kReal));
  const auto out = dir / "audio.mp4";
  // Unlike encode_single_audio, a merge may replace an existing output. The decoding below fails
  // if this text is still there.
  std::ofstream(out) << "an older merge";
  const std::vector<fs::path> inputs = {quiet, loud};
  auto merged = merge_audio_files(inputs, out, kReal);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_FALSE(has_partial_files(dir));
  // Two seconds at 48 kHz give 96,000 samples, or about eight windows of 12,000. Asking for seven
  // leaves room for codec padding, and the second and next-to-last windows keep clear of the
  // edges.
  const auto levels = test::window_levels(test::decode(out), 12000);
  ASSERT_GE(levels.size(), 7u);
  EXPECT_LT(levels[1], 0.05);
  EXPECT_GT(levels[levels.size() - 2], 0.3);

  // One input is a valid merge too, as when a recording has a single chunk.
  const std::vector<fs::path> one = {loud};
  EXPECT_TRUE(merge_audio_files(one, dir / "single.mp4", kReal));
}

TEST(EncodeFfmpeg, MergeFailuresKeepTheInputsAndTheEarlierOutput) {
  brisel_core::test_support::ScratchDir dir;
  const auto input = dir.path() / "audio_chunk_000.mp4";
  ASSERT_TRUE(encode_single_audio(bytes(tone(4800, 0.5f)), 48000, 1, input, kReal));
  const auto out = dir.path() / "audio.mp4";
  std::ofstream(out) << "earlier";
  const std::vector<fs::path> inputs = {input};

  EXPECT_EQ(merge_audio_files({}, out, kReal).error(), "No input files to merge");
  // The first input exists, so the error has to name the one that is really missing.
  const std::vector<fs::path> missing = {input, dir.path() / "audio_chunk_001.mp4"};
  EXPECT_EQ(merge_audio_files(missing, out, kReal).error(), "Input file missing: " + (dir.path() / "audio_chunk_001.mp4").string());

  FfmpegRun none;
  none.locate = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(merge_audio_files(inputs, out, none).error(), "FFmpeg not found. Please install FFmpeg to finalize recordings.");

  auto failed = merge_audio_files(inputs, out, FfmpegRun::with_program("/bin/false"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("FFmpeg concat failed: "));

  brisel_core::sync::CancelToken token;
  // Cancelled before the merge begins, so the result does not depend on timing. The run keeps only
  // a pointer, so the token has to outlive it.
  token.cancel();
  FfmpegRun cancelled = kReal;
  cancelled.cancel = &token;
  auto stopped = merge_audio_files(inputs, out, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "FFmpeg concat failed: FFmpeg was stopped: the merge was cancelled");

  // A line break in a name would end its entry in FFmpeg's list and start a directive.
  const fs::path odd = dir.path() / "line\nbreak";
  fs::create_directories(odd);
  // The copy is valid audio, which leaves the folder's name as the only reason to refuse it.
  fs::copy_file(input, odd / "audio_chunk_000.mp4");
  const std::vector<fs::path> odd_inputs = {odd / "audio_chunk_000.mp4"};
  auto refused = merge_audio_files(odd_inputs, odd / "audio.mp4", kReal);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Input file name cannot be listed for merging: ")) << refused.error();
  EXPECT_FALSE(fs::exists(odd / "audio.mp4"));

  // One check covers the failures above that aimed at this output: none of them may have touched
  // it.
  EXPECT_EQ(read_file(out), "earlier");
  EXPECT_TRUE(fs::exists(input));
  // The list file goes with a failed run too; only the one left when FFmpeg is missing stays.
  fs::remove(dir.path() / ".audio_concat_list.txt");
  EXPECT_FALSE(has_partial_files(dir.path()));
}

}  // namespace
}  // namespace app_lib::audio::encode_ffmpeg
