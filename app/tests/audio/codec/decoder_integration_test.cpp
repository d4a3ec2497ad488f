// The audio file decoder on files made by the real ffmpeg: the containers and codecs users hand
// in, damaged and misnamed files, and conversions that fail, hang or are cancelled. No attempt
// may leave its temporary WAV file behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "audio/codec/decoder.h"
#include "importing/media.h"
#include "process/child_process.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace app_lib::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using decoder::DecodedAudio;

// The tone every fixture carries: 440 Hz at half scale in the first channel, silence in the second.
constexpr double kSeconds = 2.0;
// The RMS of a sine is its amplitude divided by the square root of two: 0.5 / 1.4142 = 0.3536.
constexpr double kToneRms = 0.5 / 1.4142135623730951;

// A failed lookup is recorded without ending the test, and the bare name is returned so that no
// empty optional is read. The run in make then fails with an error of its own.
fs::path ffmpeg() {
  const auto found = decoder::locate_ffmpeg_on_path();
  EXPECT_TRUE(found) << "ffmpeg is needed to make the fixtures";
  return found.value_or("ffmpeg");
}

// Runs ffmpeg with `arguments` (after -y -v error), failing the test when it fails.
void make(const std::vector<std::string>& arguments) {
  const auto program = ffmpeg();
  // The first element is the program's own name, as argv[0] expects. -nostdin keeps ffmpeg from
  // reading the terminal, -y lets it overwrite a file, and -v error leaves only real errors in the
  // stderr text shown below.
  std::vector<std::string> all = {program.string(), "-nostdin", "-y", "-v", "error"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  auto ran = brisel_core::process::run(program, all);
  // An ASSERT in a helper leaves the helper, not the test that called it, so a test goes on after
  // a failure here and fails again on the fixture it lacks. The first check is for a program that
  // could not be run, the second for one that ended badly.
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(ran->success()) << ran->status_text() << ": " << ran->stderr_text;
}

// A file of the tone to make: `seconds` at `rate` with `channels` (1 or 2), encoded by `codec`.
struct Tone {
  fs::path file;
  int rate;
  int channels;
  // Arguments placed just before the output file. Besides the encoder they may force a container
  // with -f, which is how a file gets contents that differ from its extension.
  std::vector<std::string> codec;
  double seconds = kSeconds;
};

// Makes all the files in one run of ffmpeg (each run costs most of a second just to start).
void make_tones(const std::vector<Tone>& tones) {
  std::vector<std::string> arguments;
  for (const auto& t : tones) {
    // The bar separates the expressions of the channels, so the second channel is a constant 0.
    // Any channel count other than 2 gives a mono tone.
    const std::string tone = t.channels == 2 ? "0.5*sin(2*PI*440*t)|0" : "0.5*sin(2*PI*440*t)";
    arguments.insert(arguments.end(), {"-f", "lavfi", "-i", fmt::format("aevalsrc={}:s={}:d={}", tone, t.rate, t.seconds)});
  }
  // All inputs have to come before the first output, because ffmpeg applies options to the file
  // that follows them. Output i is mapped to input i, for example "-map 1:a" for the second file;
  // without the mapping ffmpeg would choose one audio stream itself for every output.
  for (std::size_t i = 0; i < tones.size(); ++i) {
    arguments.insert(arguments.end(), {"-map", std::to_string(i) + ":a"});
    arguments.insert(arguments.end(), tones[i].codec.begin(), tones[i].codec.end());
    arguments.push_back(tones[i].file.string());
  }
  make(arguments);
}

fs::path tone_file(const fs::path& file, int rate, int channels, const std::vector<std::string>& codec, double seconds = kSeconds) {
  make_tones({{file, rate, channels, codec, seconds}});
  return file;
}

// Samples are interleaved, so channel 1 of a stereo file is read at indices 1, 3, 5 and so on.
// Returns 0 when there are no samples, which avoids a division by zero.
double channel_rms(const DecodedAudio& audio, unsigned channel) {
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = channel; i < audio.samples.size(); i += audio.channels) {
    sum += static_cast<double>(audio.samples[i]) * audio.samples[i];
    ++count;
  }
  return count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

// Looks for the decoder's temporary files by their prefix, directly in the given directory and not
// below it. The tests pass the directory of their input files.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".brisel_decode_")) names.push_back(name);
  }
  return names;
}

// Records every report in order. The callback points at this object, so it has to stay in place
// until the decoding has returned.
struct Progress {
  std::vector<std::pair<std::uint32_t, std::string>> calls;
  decoder::ProgressCallback callback() {
    return [this](std::uint32_t p, const std::string& m) { calls.emplace_back(p, m); };
  }
  // Compares the whole message, not a part of it.
  bool heard(std::string_view message) const {
    return std::any_of(calls.begin(), calls.end(), [&](const auto& c) { return c.second == message; });
  }
};

struct Format {
  const char* name;
  const char* file;
  int rate;
  int channels;
  std::vector<std::string> codec;
  int decoded_rate;  // what the file decodes at
  bool converted;    // goes through ffmpeg first
};

TEST(Decoder, DecodesTheFormatsUsersHandIn) {
  brisel_core::test_support::ScratchDir dir;
  // The name alone sends .opus and .webm files to ffmpeg, whatever their case, so even the WAV
  // named .OPUS is converted. Elsewhere the contents count: the FLAC named .mp3 is decoded
  // directly. Opus decodes at 48 kHz, so the tone made at 16 kHz comes back at 48000.
  const std::vector<Format> formats = {
      {"WAV", "a.wav", 44100, 2, {"-c:a", "pcm_s16le"}, 44100, false},
      {"MP3, stereo", "b.mp3", 44100, 2, {"-c:a", "libmp3lame", "-b:a", "128k"}, 44100, false},
      {"MP3, mono 8 kHz", "c.mp3", 8000, 1, {"-c:a", "libmp3lame", "-b:a", "32k"}, 8000, false},
      {"M4A (AAC), mono", "d.m4a", 48000, 1, {"-c:a", "aac", "-b:a", "96k"}, 48000, false},
      {"M4A (AAC), stereo 96 kHz", "e.m4a", 96000, 2, {"-c:a", "aac", "-b:a", "192k"}, 96000, false},
      {"OGG Vorbis", "f.ogg", 22050, 1, {"-c:a", "libvorbis"}, 22050, false},
      {"OGG Opus", "g.opus", 16000, 1, {"-c:a", "libopus", "-b:a", "48k"}, 48000, true},
      {"WebM (Opus), stereo", "h.webm", 48000, 2, {"-c:a", "libopus", "-b:a", "96k"}, 48000, true},
      {"FLAC, stereo 96 kHz", "i.flac", 96000, 2, {"-c:a", "flac"}, 96000, false},
      {"FLAC, mono 8 kHz", "j.flac", 8000, 1, {"-c:a", "flac"}, 8000, false},
      {"FLAC named .mp3", "k.mp3", 32000, 1, {"-c:a", "flac", "-f", "flac"}, 32000, false},
      {"WAV named .OPUS", "l.OPUS", 16000, 1, {"-c:a", "pcm_s16le", "-f", "wav"}, 16000, true},
  };
  std::vector<Tone> tones;
  for (const auto& f : formats) tones.push_back({dir.path() / f.file, f.rate, f.channels, f.codec});
  make_tones(tones);
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    const auto file = dir.path() / f.file;
    Progress progress;
    auto audio = decoder::decode_audio_file_with_progress(file, progress.callback());
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(audio->sample_rate, static_cast<std::uint32_t>(f.decoded_rate));
    EXPECT_EQ(audio->channels, f.channels);
    // Lossy codecs work in whole frames and may pad the ends, so the length is allowed to be 0.03
    // s off, which is 1440 frames at 48 kHz.
    EXPECT_NEAR(audio->duration_seconds, kSeconds, 0.03);
    // The duration has to follow from the samples themselves. Two seconds of stereo at 44100 Hz
    // are 176400 samples, so 88200 frames, and 88200 / 44100 = 2.0.
    EXPECT_DOUBLE_EQ(audio->duration_seconds, static_cast<double>(audio->samples.size() / audio->channels) / audio->sample_rate);
    // Within half a decibel of the source, and nothing of the tone in the silent channel.
    EXPECT_NEAR(20 * std::log10(channel_rms(*audio, 0) / kToneRms), 0.0, 0.5);
    // Only a stereo file has a silent channel. For a mono file channel_rms would start at index 1
    // and measure the tone itself.
    if (f.channels == 2) {
      EXPECT_LT(channel_rms(*audio, 1), 0.01);
    }
    // The message is heard exactly when the file went through ffmpeg, so it shows which way was
    // taken, in both directions.
    EXPECT_EQ(progress.heard("Converting audio format with FFmpeg..."), f.converted);
    EXPECT_EQ(progress.calls.back(), std::make_pair(100u, std::string("Decoding complete")));
  }
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST(Decoder, TakesTheAudioTrackOfAVideo) {
  brisel_core::test_support::ScratchDir dir;
  const auto file = dir.path() / "talk.mp4";
  // The picture is input 0 and the tone input 1, mapped in that order, so the video track comes
  // first and the decoder has to pass over it to reach the audio.
  make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i",
        "aevalsrc=0.5*sin(2*PI*440*t)|0:s=48000:d=2", "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac", file.string()});
  auto audio = decoder::decode_audio_file_with_progress(file);
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(audio->sample_rate, 48000u);
  EXPECT_EQ(audio->channels, 2);
  EXPECT_NEAR(audio->duration_seconds, kSeconds, 0.03);
  EXPECT_NEAR(channel_rms(*audio, 0), kToneRms, 0.03);
}

// Some tools leave a few stray bytes after an M4A's last box; the media source hides them, so the
// file decodes exactly as the clean one.
TEST(Decoder, AnM4aWithStrayTrailingBytesDecodesLikeTheCleanFile) {
  brisel_core::test_support::ScratchDir dir;
  const auto clean = tone_file(dir.path() / "clean.m4a", 48000, 1, {"-c:a", "aac", "-b:a", "96k"});
  const auto tailed = dir.path() / "tailed.m4a";
  fs::copy_file(clean, tailed);
  // The length is given explicitly because a string_view built from the literal alone would end at
  // the first zero byte and append nothing.
  brisel_core::test_support::append_file(tailed, std::string_view("\0\0\0\0", 4));

  // Opens the media source by itself first, to show that the limit is exactly the clean file's
  // length: the four added bytes are outside it.
  auto source = brisel_core::importing::media::open_media_source(tailed);
  ASSERT_TRUE(source) << source.error();
  EXPECT_TRUE(source->is_limited());
  EXPECT_EQ(source->byte_length(), fs::file_size(clean));

  auto expected = decoder::decode_audio_file_with_progress(clean);
  auto got = decoder::decode_audio_file_with_progress(tailed);
  ASSERT_TRUE(expected) << expected.error();
  ASSERT_TRUE(got) << got.error();
  // Two empty results would also be equal, so the comparison below needs at least one sample to
  // mean anything.
  EXPECT_GT(got->samples.size(), 0u);
  EXPECT_EQ(got->sample_rate, expected->sample_rate);
  EXPECT_EQ(got->samples, expected->samples);
}

TEST(Decoder, ReportsProgressEveryTenPoints) {
  brisel_core::test_support::ScratchDir dir;
  const auto file = tone_file(dir.path() / "long.wav", 16000, 1, {"-c:a", "pcm_s16le"}, 20.0);
  Progress progress;
  ASSERT_TRUE(decoder::decode_audio_file_with_progress(file, progress.callback()));
  ASSERT_GE(progress.calls.size(), 6u);
  std::uint32_t last = 0;
  // Stops one short of the end, because the last report carries the completion message instead of
  // a percentage. With last starting at 0, the first report has to be at 10 or above, and each
  // later one at least ten points further on.
  for (std::size_t i = 0; i + 1 < progress.calls.size(); ++i) {
    const auto& [p, message] = progress.calls[i];
    EXPECT_GE(p, last + 10);
    EXPECT_LE(p, 100u);
    EXPECT_EQ(message, fmt::format("Decoding audio: {}%", p));
    last = p;
  }
  EXPECT_EQ(progress.calls.back(), std::make_pair(100u, std::string("Decoding complete")));
}

// Keeps the first `fraction` of a file.
void truncate_to(const fs::path& file, double fraction) {
  // The cast back to an integer rounds down, so an odd size loses the extra byte.
  fs::resize_file(file, static_cast<std::uintmax_t>(static_cast<double>(fs::file_size(file)) * fraction));
}

TEST(Decoder, ADamagedFileGivesWhatCouldBeDecoded) {
  brisel_core::test_support::ScratchDir dir;
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::string> codec;
  };
  // With +faststart the M4A's index is written at the front and survives the cut. Without it the
  // index would be at the end and be lost, the case AnAttemptNamesTheKindOfItsFailure tests.
  const std::vector<Case> cases = {
      {"WAV", "cut.wav", {"-c:a", "pcm_s16le"}},
      {"MP3", "cut.mp3", {"-c:a", "libmp3lame"}},
      {"FLAC", "cut.flac", {"-c:a", "flac"}},
      {"M4A with its index in front", "cut.m4a", {"-c:a", "aac", "-movflags", "+faststart"}},
  };
  const auto wav = dir.path() / "claims.wav";
  // The WAV whose header is patched further down is made in the same ffmpeg run, with half a
  // second of sound. It is not part of the cases that are cut.
  std::vector<Tone> tones = {{wav, 16000, 1, {"-c:a", "pcm_s16le"}, 0.5}};
  for (const auto& c : cases) tones.push_back({dir.path() / c.file, 48000, 1, c.codec, 10.0});
  make_tones(tones);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.path() / c.file;
    // Half of the bytes of a steady 10 s tone hold about half of its time, hence 5 s with half a
    // second to spare for headers and broken frames.
    truncate_to(file, 0.5);
    auto audio = decoder::decode_audio_file_with_progress(file);
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_NEAR(audio->duration_seconds, 5.0, 0.5);
    EXPECT_NEAR(channel_rms(*audio, 0), kToneRms, 0.03);
  }

  // A WAV header that declares four gigabytes of audio over half a second of it.
  {
    std::ifstream in(wav, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The data chunk is searched for rather than assumed at a fixed offset, since other chunks may
    // stand before it.
    const auto data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    // Opening for both reading and writing keeps the contents; writing alone would empty the file.
    // The stream closes at the end of the block, so the patch is on disk before the file is
    // decoded.
    std::fstream patch(wav, std::ios::in | std::ios::out | std::ios::binary);
    // WAV sizes are little-endian, so these bytes mean 0xFFFFFFF0, or 4294967280. The RIFF size
    // stands at byte 4 and the data size directly after the four letters "data".
    const char huge[4] = {'\xf0', '\xff', '\xff', '\xff'};
    for (const auto at : {std::size_t{4}, data + 4}) {  // the RIFF size and the data chunk's size
      patch.seekp(static_cast<std::streamoff>(at));
      patch.write(huge, 4);
    }
  }
  auto audio = decoder::decode_audio_file_with_progress(wav);
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_NEAR(audio->duration_seconds, 0.5, 0.01);
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// A stand-in for ffmpeg: a shell script with `body`, given its arguments.
fs::path fake_ffmpeg(const fs::path& dir, const std::string& body) {
  // Each call in a directory writes to the same path, so a new script replaces the one before it.
  const auto path = dir / "fake-ffmpeg";
  // The unnamed stream is closed at the end of this statement, so the script is complete and no
  // longer open for writing when it is run.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(Decoder, FilesThatAreNotAudioGetClearErrors) {
  brisel_core::test_support::ScratchDir dir;
  const auto text = dir.path() / "notes.mp3";
  std::ofstream(text) << "Minutes of the meeting, not a recording.\n";
  const auto empty = dir.path() / "empty.m4a";
  // The braces matter: with parentheses this line would declare a new variable named empty instead
  // of creating the file.
  std::ofstream{empty};
  const auto folder = dir.path() / "folder.mp3";
  fs::create_directory(folder);
  // Finds nothing, as on a machine where ffmpeg is not installed.
  const auto no_ffmpeg = [] { return std::optional<fs::path>(); };

  for (const auto& file : {text, empty}) {
    SCOPED_TRACE(file.filename().string());
    // Without ffmpeg the libraries' answer stands; with it, its conversion fails too.
    decoder::DecodeOptions without;
    without.find_ffmpeg = no_ffmpeg;
    auto alone = decoder::decode_audio_file_with_progress(file, {}, without);
    ASSERT_FALSE(alone);
    EXPECT_TRUE(alone.error().starts_with("Failed to probe audio format: ")) << alone.error();

    // FFmpeg cannot read it either: what the libraries found is the cause, not FFmpeg's status.
    auto with = decoder::decode_audio_file_with_progress(file);
    ASSERT_FALSE(with);
    // The expected text is put together from the first error: what follows its first ": " is the
    // cause, and the + 2 skips the colon and the space. "Failed to probe audio format: X" thus
    // becomes "... recording (X)".
    EXPECT_EQ(with.error(), "The file is not an audio or video recording (" + alone.error().substr(alone.error().find(": ") + 2) + ")");
  }

  // A well-formed file that holds no audio at all.
  const auto silent = dir.path() / "nothing.wav";
  // A length of 0 gives a WAV with a valid header and no samples, so the file opens and decodes
  // and only the result is empty.
  make({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "0", "-c:a", "pcm_s16le", silent.string()});
  Progress progress;
  auto nothing = decoder::decode_audio_file_with_progress(silent, progress.callback());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(),
            "The file cannot be read as audio (No audio samples decoded from file). It may be damaged, or in a form Brisel cannot read: try "
            "another copy, or save it again as MP3 or WAV.");
  ASSERT_FALSE(progress.calls.empty());
  // The decoding itself runs to its end and reports 100 before the empty result is turned into an
  // error, so completion in the progress does not yet mean success.
  EXPECT_EQ(progress.calls.back(), std::make_pair(100u, std::string("Decoding complete")));

  auto missing = decoder::decode_audio_file_with_progress(dir.path() / "gone.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open audio file '" + (dir.path() / "gone.wav").string() + "': No such file or directory");
  auto not_a_file = decoder::decode_audio_file_with_progress(folder);
  ASSERT_FALSE(not_a_file);
  EXPECT_TRUE(not_a_file.error().starts_with("Failed to open audio file '")) << not_a_file.error();

  // A format that must be converted, without ffmpeg.
  decoder::DecodeOptions without;
  without.find_ffmpeg = no_ffmpeg;
  // talk.opus is never created. The answer still names FFmpeg, so the extension and the search for
  // the program come before any look at the file.
  auto opus = decoder::decode_audio_file_with_progress(dir.path() / "talk.opus", {}, without);
  ASSERT_FALSE(opus);
  EXPECT_EQ(opus.error(),
            "FFmpeg not found. FFmpeg is required to decode .opus files. It will be downloaded automatically on next launch, or install it "
            "manually.");
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// Files the FFmpeg retry cannot read either: the user hears why, as the libraries found it, not
// FFmpeg's exit status.
TEST(Decoder, WhatNeitherTheLibrariesNorFfmpegCanReadIsAnsweredWithItsCause) {
  brisel_core::test_support::ScratchDir dir;
  const auto video = dir.path() / "screen.mp4";
  // -an leaves out the audio, which makes a sound video file with a picture track alone.
  make({"-f", "lavfi", "-i", "color=c=black:s=64x48:d=2", "-an", "-c:v", "mpeg4", video.string()});
  const auto text = dir.path() / "minutes.mp3";
  std::ofstream(text) << "Minutes of the meeting, not a recording.\n";
  const auto script = dir.path() / "list.wav";
  // The script names a video that does exist beside it. It still has to be answered as text that
  // is not a recording, and not with the error of the video it points to.
  std::ofstream(script) << "ffconcat version 1.0\nfile screen.mp4\n";
  const struct {
    fs::path file;
    std::string starts;
  } cases[] = {
      {video, "No audio track found in file"},
      {text, "The file is not an audio or video recording ("},
      {script, "The file is not an audio or video recording ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    auto decoded = decoder::decode_audio_file_with_progress(c.file);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().starts_with(c.starts)) << decoded.error();
  }
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// One attempt's failure kind decides whether ffmpeg is tried and what the user is told at the end;
// each kind comes from what the file is, never from the wording of its text.
TEST(Decoder, AnAttemptNamesTheKindOfItsFailure) {
  brisel_core::test_support::ScratchDir dir;
  const auto text = dir.path() / "notes.mp3";
  std::ofstream(text) << "Minutes of the meeting, not a recording.\n";
  const auto video = dir.path() / "screen.mp4";
  make({"-f", "lavfi", "-i", "color=c=black:s=64x48:d=1", "-an", "-c:v", "mpeg4", video.string()});
  // An M4A keeps its index at its end: cut before it, its header does not read.
  const auto cut = tone_file(dir.path() / "cut.m4a", 16000, 1, {"-c:a", "aac"});
  // Half of the file still begins like an M4A, so it is recognised as media and its header counts
  // as damaged, unlike the text file, which is not media at all.
  fs::resize_file(cut, fs::file_size(cut) / 2);
  const auto silent = dir.path() / "nothing.wav";
  make({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "0", "-c:a", "pcm_s16le", silent.string()});
  const auto failing = fake_ffmpeg(dir.path(), "exit 3");
  using decoder::DecodeFailure;
  // The text file appears twice: tried directly it is NotMedia, and with convert_first the
  // script's exit status 3 makes it ConversionFailed. The kind therefore depends on the path taken
  // as well as on the file.
  const struct {
    fs::path file;
    bool convert_first;
    DecodeFailure kind;
  } cases[] = {
      {text, false, DecodeFailure::NotMedia},       {cut, false, DecodeFailure::DamagedHeader},
      {video, false, DecodeFailure::NoAudioTrack},  {silent, false, DecodeFailure::Unreadable},
      {text, true, DecodeFailure::ConversionFailed},
  };
  decoder::DecodeOptions options;
  options.find_ffmpeg = [&] { return std::optional(failing); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + (c.convert_first ? " through ffmpeg" : ""));
    // Calls the single attempt rather than the function with the retry, because that one returns a
    // finished text and no longer the kind.
    auto decoded = decoder::decode_audio_file_inner(c.file, {}, c.convert_first, options);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), c.kind) << decoded.error().message();
  }
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST(Decoder, AFileTheLibrariesCannotReadIsRetriedThroughFfmpegOnce) {
  brisel_core::test_support::ScratchDir dir;
  const auto wav = tone_file(dir.path() / "tone.wav", 16000, 1, {"-c:a", "pcm_s16le"});
  const auto odd = dir.path() / "odd.m4a";
  std::ofstream(odd) << "a container only the ffmpeg program knows";
  // The stand-in writes the tone to its last argument ("file:<path>") and counts its runs.
  const auto runs = dir.path() / "runs";
  // The loop leaves the last argument in $last, and ${last#file:} strips the "file:" prefix to
  // give a plain path for cp. Each run also adds one line to the runs file.
  const auto fake = fake_ffmpeg(dir.path(), "echo run >> '" + runs.string() + "'\nfor last; do :; done\ncp '" + wav.string() +
                                                "' \"${last#file:}\"");
  decoder::DecodeOptions options;
  options.find_ffmpeg = [&] { return std::optional(fake); };
  Progress progress;
  auto audio = decoder::decode_audio_file_with_progress(odd, progress.callback(), options);
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_NEAR(audio->duration_seconds, kSeconds, 0.001);
  EXPECT_TRUE(progress.heard("FFmpeg conversion complete"));
  std::ifstream counted(runs);
  // One line means one run: the direct attempt failed, ffmpeg was started once, and its output was
  // decoded without a further conversion.
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(counted), {}, '\n'), 1);

  // A stand-in that "succeeds" without writing anything.
  const auto lazy = fake_ffmpeg(dir.path(), "exit 0");
  options.find_ffmpeg = [&] { return std::optional(lazy); };
  // talk.webm does not exist, but its extension sends it straight to the conversion, and this
  // script never looks at its input.
  auto nothing = decoder::decode_audio_file_with_progress(dir.path() / "talk.webm", {}, options);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "FFmpeg produced an empty output file. The input may contain no audio.");
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST(Decoder, AConversionThatNeverEndsIsStoppedAndItsFileRemoved) {
  brisel_core::test_support::ScratchDir dir;
  const auto input = tone_file(dir.path() / "talk.webm", 48000, 1, {"-c:a", "libopus"});
  const auto pid_file = dir.path() / "pid";
  // exec puts sleep in the shell's place under the same process id, so the id written to the file
  // is that of the process to be stopped. Otherwise sleep would be a child that could live on
  // after the shell was killed.
  const auto sleeper = fake_ffmpeg(dir.path(), "echo $$ > '" + pid_file.string() + "'\nexec sleep 600");
  decoder::DecodeOptions options;
  options.find_ffmpeg = [&] { return std::optional(sleeper); };
  // With nothing added per mebibyte the limit is exactly 300 ms whatever the input's size, which
  // is the "0.3 seconds" in the message.
  options.conversion_base_limit = 300ms;
  options.conversion_limit_per_mib = 0ms;

  const auto began = std::chrono::steady_clock::now();
  auto timed_out = decoder::decode_audio_file_with_progress(input, {}, options);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "FFmpeg conversion did not finish within 0.3 seconds and was stopped. The file may be damaged.");
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. One that has ended but was not waited for would
  // still answer with 0, so -1 shows that it was reaped as well.
  EXPECT_EQ(::kill(pid, 0), -1);  // ended and reaped
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});

  // The time limit grows with the input.
  decoder::DecodeOptions defaults;
  EXPECT_EQ(decoder::conversion_time_limit(0, defaults), 60s);
  // The defaults are 60 s plus 10 s for each mebibyte, so 100 MiB gives 60 + 1000 = 1060 s.
  EXPECT_EQ(decoder::conversion_time_limit(100 * 1024 * 1024, defaults), 60s + 1000s);

  // Cancelling ends it at once.
  brisel_core::sync::CancelToken cancel;
  // The limit is raised to 600 s so that the cancellation is what ends the conversion, well before
  // the time limit or the script's own sleep.
  options.conversion_base_limit = 600s;
  options.cancel = &cancel;
  // Cancels from another thread, since the decoding blocks this one. The jthread joins when it is
  // destroyed, also after a failed ASSERT, and cancel is declared before it and so outlives it.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  const auto asked = std::chrono::steady_clock::now();
  auto stopped = decoder::decode_audio_file_with_progress(input, {}, options);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Audio decoding cancelled");
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST(Decoder, AFileThatDecodesBeyondTheCapIsRefused) {
  brisel_core::test_support::ScratchDir dir;
  const auto file = tone_file(dir.path() / "long.flac", 48000, 2, {"-c:a", "flac"});
  decoder::DecodeOptions options;
  // The cap counts samples over all channels: the file holds 2 s * 48000 * 2 = 192000, four times
  // the cap. It is refused as a whole rather than cut to the allowed length.
  options.max_samples = 48000;
  auto audio = decoder::decode_audio_file_with_progress(file, {}, options);
  ASSERT_FALSE(audio);
  EXPECT_TRUE(audio.error().starts_with("Audio file is too long to decode: more than 48000 samples")) << audio.error();
}

// A playlist or concatenation script is text that names other files; handed in under a media
// file's name it must fail, in-process and through the ffmpeg retry alike, and the file it names
// (a good tone here, which would otherwise decode) is never read.
TEST(Decoder, APlaylistNamedLikeMediaFailsAndItsTargetIsNeverDecoded) {
  brisel_core::test_support::ScratchDir dir;
  const auto target = tone_file(dir.path() / "private.wav", 16000, 1, {"-c:a", "pcm_s16le"});
  const auto absolute = target.string();
  struct Playlist {
    const char* file;
    std::string text;
  };
  // The rows vary how the target is named: relative, absolute in quotes, absolute alone and with
  // "file:". They also vary the script's kind and the extension, so .webm goes straight to ffmpeg
  // while the others are first tried directly.
  const std::vector<Playlist> playlists = {
      {"sibling.mp3", "ffconcat version 1.0\nfile private.wav\n"},
      {"absolute.m4a", "ffconcat version 1.0\nfile '" + absolute + "'\n"},
      {"stream.m4a", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2.0,\n" + absolute + "\n#EXT-X-ENDLIST\n"},
      {"stream.webm", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2.0,\nprivate.wav\n#EXT-X-ENDLIST\n"},
      {"list.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2.0,\nfile:" + absolute + "\n#EXT-X-ENDLIST\n"},
  };
  for (const auto& playlist : playlists) {
    SCOPED_TRACE(playlist.file);
    const auto file = dir.path() / playlist.file;
    std::ofstream(file) << playlist.text;
    // Uses the default options, so the installed ffmpeg takes part and has to refuse the playlist
    // too. The target lies in the same directory and is readable, so nothing but the refusal keeps
    // its tone out.
    auto audio = decoder::decode_audio_file_with_progress(file);
    EXPECT_FALSE(audio) << "decoded " << (audio ? audio->samples.size() : 0) << " samples of the named file";
  }
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace app_lib::audio
