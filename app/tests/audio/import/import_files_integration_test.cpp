// Checking a chosen recording through its container header, and the whole decode that answers
// where the header cannot.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>

#include "audio/codec/decoder.h"
#include "audio/import/import_files.h"
#include "partial/duration.h"
#include "process/child_process.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace app_lib::audio::import {
namespace {

namespace fs = std::filesystem;

void put16(std::string& out, std::uint16_t v) { out.append({static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}); }
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// One second of a 440 Hz tone as 16 kHz mono 16-bit PCM WAV.
std::string tone_wav() {
  constexpr std::uint32_t rate = 16000;
  std::string data;
  for (std::uint32_t i = 0; i < rate; ++i) {
    put16(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate))));
  }
  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, rate);
  put32(out, rate * 2);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, static_cast<std::uint32_t>(data.size()));
  return out + data;
}

class ValidateRecording : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path file = dir_.path() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  brisel_core::test_support::ScratchDir dir_;
};

TEST_F(ValidateRecording, DescribesAWavFromItsHeader) {
  test_support::LogCapture log("debug");
  auto info = validate_audio_file(write("Team call.WAV", tone_wav()));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->filename, "Team call");
  EXPECT_EQ(info->format, "WAV");
  EXPECT_NEAR(info->duration_seconds, 1.0, 1e-6);
  EXPECT_EQ(log.count("falling back to full decode"), 0u);
}

TEST_F(ValidateRecording, AcceptsExactlyTwentyGibibytesAndNotOneByteMore) {
  // The header states one second; the hole makes the file as long as wanted without using disk.
  const fs::path file = write("long.wav", tone_wav());
  fs::resize_file(file, kMaxImportBytes);
  test_support::LogCapture log("debug");
  auto info = validate_audio_file(file);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(log.count("falling back to full decode"), 0u);
  EXPECT_EQ(info->size_bytes, kMaxImportBytes);
  EXPECT_NEAR(info->duration_seconds, 1.0, 1e-6);  // the header answered; nothing was decoded

  fs::resize_file(file, kMaxImportBytes + 1);
  EXPECT_EQ(validate_audio_file(file).error(), "File too large: 20.00GB. Maximum supported size is 20GB");
}

// A file cut short (a download that stopped, a copy that failed) keeps a header that states the
// whole length: where that length needs more than the file holds, the length is what decodes.
TEST_F(ValidateRecording, ACutFileIsMeasuredByWhatDecodesNotByWhatItsHeaderStates) {
  const auto ffmpeg = decoder::locate_ffmpeg_on_path();
  ASSERT_TRUE(ffmpeg);
  const auto encode = [&](const std::string& name, std::vector<std::string> coding, const char* seconds = "4.15") {
    const fs::path file = dir_.path() / name;
    std::vector<std::string> args = {ffmpeg->string(), "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                                     std::string("sine=frequency=440:sample_rate=44100:duration=") + seconds};
    args.insert(args.end(), coding.begin(), coding.end());
    args.push_back(file.string());
    auto made = brisel_core::process::run(*ffmpeg, args);
    EXPECT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
    return file;
  };
  const auto cut = [](const fs::path& file, double share) {
    fs::resize_file(file, static_cast<std::uintmax_t>(static_cast<double>(fs::file_size(file)) * share));
    return file;
  };
  const auto mp3 = [&](const std::string& name, std::vector<std::string> coding) {
    coding.insert(coding.begin(), {"-c:a", "libmp3lame"});
    return encode(name, coding);
  };
  const fs::path wav = write("cut.wav", tone_wav());
  const struct {
    fs::path file;
    double decodes_to;  // about
    double within;
  } cases[] = {
      {cut(mp3("constant.mp3", {"-b:a", "128k"}), 0.3), 1.25, 0.3},
      {cut(mp3("variable.mp3", {"-q:a", "4"}), 0.35), 1.45, 0.3},
      {cut(wav, 0.5), 0.5, 0.3},
      // A lossless file states no bit rate to hold its length against.
      {cut(encode("long.flac", {"-c:a", "flac"}, "60"), 0.2), 12.0, 3.0},
      // Ogg states the time of its last page, which a cut file still holds.
      {cut(encode("long.ogg", {"-c:a", "libvorbis"}, "20"), 0.4), 8.0, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    auto info = validate_audio_file(c.file);
    ASSERT_TRUE(info) << info.error();
    auto decoded = decoder::decode_audio_file_with_progress(c.file);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_NEAR(decoded->duration_seconds, c.decodes_to, c.within);
    EXPECT_NEAR(info->duration_seconds, decoded->duration_seconds, 0.05);
    // What the coverage and the import's covered point take as the recording's length.
    const auto stated = brisel_core::partial::probe_audio_duration(c.file);
    EXPECT_TRUE(!stated || std::abs(*stated - decoded->duration_seconds) < 0.05) << *stated;
  }

  // Whole files are still measured by their headers alone.
  for (const auto& [whole, seconds] : {std::pair{mp3("whole.mp3", {"-b:a", "128k"}), 4.15},
                                       std::pair{encode("whole.flac", {"-c:a", "flac"}, "60"), 60.0},
                                       std::pair{encode("whole.m4a", {"-c:a", "aac"}, "20"), 20.0}}) {
    SCOPED_TRACE(whole.filename().string());
    test_support::LogCapture log("debug");
    auto info = validate_audio_file(whole);
    ASSERT_TRUE(info) << info.error();
    EXPECT_NEAR(info->duration_seconds, seconds, 0.05);
    EXPECT_EQ(log.count("falling back to full decode"), 0u);
  }

  // An M4A keeps its index at its end: cut before it, the file is no readable recording, and the
  // user hears that it was cut short, not that it is no recording at all.
  auto m4a = validate_audio_file(cut(encode("cut.m4a", {"-c:a", "aac"}, "20"), 0.5));
  ASSERT_FALSE(m4a);
  EXPECT_TRUE(m4a.error().starts_with("The file is cut short or damaged (")) << m4a.error();
}

// An M4A whose audio track lost what states its rate (the sample entry's rate, the decoder's
// configuration, the track's time scale) and whose audio is gone: the import's user reads that the
// file cannot be read as audio, not the libraries' "Unknown sample rate" alone.
TEST_F(ValidateRecording, AnAudioTrackThatDoesNotDecodeIsSaidInPlainWords) {
  const auto ffmpeg = decoder::locate_ffmpeg_on_path();
  ASSERT_TRUE(ffmpeg);
  const fs::path file = dir_.path() / "damaged.m4a";
  auto made = brisel_core::process::run(*ffmpeg, {ffmpeg->string(), "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                                                  "sine=frequency=440:sample_rate=44100:duration=3", "-c:a", "aac", file.string()});
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto at = [&](std::string_view box, std::size_t from = 0) {
    const auto found = bytes.find(box, from);
    EXPECT_NE(found, std::string::npos) << box;
    return found;
  };
  const std::size_t entry = at("mp4a");
  bytes.replace(entry + 4 + 6 + 2 + 2 + 2 + 4 + 2 + 2 + 2 + 2, 4, std::string(4, '\0'));  // the sample entry's rate
  bytes.replace(at("esds", entry), 4, "free");                                           // the decoder's configuration
  const std::size_t header = at("mdhd");
  bytes.replace(header + 4 + 4 + (bytes[header + 4] == 1 ? 16 : 8), 4, std::string(4, '\0'));  // the track's time scale
  const std::size_t media = at("mdat");
  const auto size = static_cast<std::size_t>(static_cast<unsigned char>(bytes[media - 4])) << 24 |
                    static_cast<std::size_t>(static_cast<unsigned char>(bytes[media - 3])) << 16 |
                    static_cast<std::size_t>(static_cast<unsigned char>(bytes[media - 2])) << 8 | static_cast<unsigned char>(bytes[media - 1]);
  bytes.replace(media + 4, size - 8, std::string(size - 8, '\0'));  // the audio itself
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

  // Its container still states a length, so the check lets it through to the import's decode.
  const std::string plain = "The file cannot be read as audio (Unknown sample rate). It may be damaged";
  auto info = validate_audio_file(file);
  EXPECT_TRUE(info || info.error().starts_with(plain)) << info.error();
  auto decoded = decoder::decode_audio_file_to_whisper_format(file);
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().starts_with(plain)) << decoded.error();
}

TEST_F(ValidateRecording, AFileCutInsideItsHeaderIsLeftToTheDecoder) {
  const fs::path file = write("cut.wav", tone_wav().substr(0, 30));
  auto info = validate_audio_file(file);
  auto decoded = decoder::decode_audio_file_with_progress(file);
  ASSERT_FALSE(decoded) << "a cut header should not decode";
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), decoded.error());
}

}  // namespace
}  // namespace app_lib::audio::import
