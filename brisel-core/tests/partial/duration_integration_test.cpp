// The length of a recording from its container header, on files made by the real ffmpeg, and the
// fall-back to metadata.json for files whose header is not asked.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "partial/coverage.h"
#include "partial/duration.h"
#include "process/child_process.h"
#include "support/scratch_dir.h"

namespace brisel_core::partial {
namespace {

namespace fs = std::filesystem;

constexpr double kSeconds = 3.0;

// Makes `file`: kSeconds of a tone at `rate`, encoded with `codec`.
void make(const fs::path& file, int rate, const std::vector<std::string>& codec) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                                   fmt::format("sine=frequency=440:sample_rate={}:duration={}", rate, kSeconds)};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(file.string());
  auto ran = process::run("/usr/bin/ffmpeg", args);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(ran->success()) << ran->status_text() << ": " << ran->stderr_text;
}

TEST(ProbeAudioDuration, ReadsTheHeaderOfEachFormatToWithinOneFrame) {
  test_support::ScratchDir dir;
  struct Format {
    const char* file;
    int rate;
    std::vector<std::string> codec;
    double frame_samples;  // the codec's frame; a sample for PCM and FLAC, whose headers count samples
  };
  const Format formats[] = {
      {"a.wav", 44100, {"-c:a", "pcm_s16le"}, 1},
      {"b.m4a", 48000, {"-c:a", "aac", "-b:a", "96k"}, 1024},
      {"c.mp3", 44100, {"-c:a", "libmp3lame", "-b:a", "128k"}, 1152},
      {"d.flac", 44100, {"-c:a", "flac"}, 1},
      {"e.ogg", 44100, {"-c:a", "libvorbis"}, 2048},
      {"F.MP3", 22050, {"-c:a", "libmp3lame", "-b:a", "64k", "-f", "mp3"}, 576},
      {"g.opus", 48000, {"-c:a", "libopus", "-f", "ogg"}, 960},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.file);
    make(dir.path() / f.file, f.rate, f.codec);
    const auto seconds = probe_audio_duration(dir.path() / f.file);
    ASSERT_TRUE(seconds);
    EXPECT_NEAR(*seconds, kSeconds, f.frame_samples / f.rate);
  }
}

TEST(ProbeAudioDuration, NoStatedLengthNoUnreadableFileAndNoWebmGiveNothing) {
  test_support::ScratchDir dir;
  // Without its Xing header an MP3 states no length; one estimated from the bit rate does not count.
  make(dir.path() / "bare.mp3", 44100, {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0"});
  // A WebM file's header is never asked, whatever the case of its extension.
  make(dir.path() / "talk.WEBM", 48000, {"-c:a", "libopus", "-f", "webm"});
  std::ofstream(dir.path() / "junk.m4a", std::ios::binary) << "not a container at all";
  for (const char* name : {"bare.mp3", "talk.WEBM", "junk.m4a", "missing.wav", "noextension"}) {
    EXPECT_EQ(probe_audio_duration(dir.path() / name), std::nullopt) << name;
  }
}

TEST(AudioDurationForFolder, FallsBackToMetadataOnlyWhenThereIsARecording) {
  test_support::ScratchDir dir;
  const auto folder = dir.path() / "meeting";
  fs::create_directories(folder);
  const auto metadata = [&](std::string_view text) { std::ofstream(folder / "metadata.json", std::ios::binary) << text; };

  metadata(R"({"duration_seconds": 42.5})");
  EXPECT_EQ(audio_duration_for_folder(folder), std::nullopt) << "no recording, so metadata.json is not asked";

  make(folder / "audio.WEBM", 48000, {"-c:a", "libopus", "-f", "webm"});
  EXPECT_EQ(audio_duration_for_folder(folder), 42.5);
  for (std::string_view text : {R"({"duration_seconds": 0})", R"({"duration_seconds": -1})", R"({"duration_seconds": "42"})", R"([42])",
                                "{broken", R"({"other": 1})"}) {
    metadata(text);
    EXPECT_EQ(audio_duration_for_folder(folder), std::nullopt) << text;
  }
  metadata(R"({"duration_seconds": 7})");
  EXPECT_EQ(audio_duration_for_folder(folder), 7.0) << "a whole number counts too";

  // A header that states the length wins over metadata.json.
  make(folder / "audio.m4a", 48000, {"-c:a", "aac"});
  const auto probed = audio_duration_for_folder(folder);
  ASSERT_TRUE(probed);
  EXPECT_NEAR(*probed, kSeconds, 1024.0 / 48000);
}

}  // namespace
}  // namespace brisel_core::partial
