// What the storage tests ask of the real FFmpeg tools: a file's stream as ffprobe reports it, and
// its decoded samples.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process/child_process.h"

namespace app_lib::audio::test {

// Wraps ffprobe and ffmpeg, so that a test can check a recording with tools independent of the
// code that wrote it. ffprobe() turns the key=value lines of the first audio stream into a Probe,
// while decode() gives the samples themselves. window_levels() then reduces samples to one
// loudness figure per stretch, which shows where sound and silence lie without comparing samples
// exactly.
struct Probe {
  std::string codec;
  int sample_rate = 0;
  int channels = 0;
  double duration = 0.0;
};

inline std::optional<Probe> ffprobe(const std::filesystem::path& file) {
  auto result = brisel_core::process::run("/usr/bin/ffprobe", {"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                                               "stream=codec_name,sample_rate,channels,duration", "-of",
                                                               "default=noprint_wrappers=1", file.string()});
  if (!result || !result->success()) return std::nullopt;
  Probe probe;
  std::size_t pos = 0;
  const std::string& text = result->stdout_text;
  // Keys may come in whatever order, and others are ignored. When the tool succeeds but prints
  // nothing, the result is a Probe with its defaults (empty codec, zeros), not nullopt.
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    // On a last line without a newline, end is npos; substr cuts the huge count down to what is
    // left, and the next line moves pos to the end so that the loop stops.
    const std::string line = text.substr(pos, end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name") probe.codec = value;
    if (key == "sample_rate") probe.sample_rate = std::stoi(value);
    if (key == "channels") probe.channels = std::stoi(value);
    if (key == "duration") probe.duration = std::stod(value);
  }
  return probe;
}

// The file decoded to mono 48 kHz floats.
inline std::vector<float> decode(const std::filesystem::path& file) {
  brisel_core::process::RunOptions options;
  // 2 GiB of output: at 4 bytes a sample and 48000 samples a second that is room for about three
  // hours of audio.
  options.max_output_bytes = std::size_t(1) << 31;
  auto result = brisel_core::process::run("/usr/bin/ffmpeg",
                                          {"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-f", "f32le", "-ac", "1", "-ar", "48000", "pipe:1"},
                                          options);
  // An ASSERT cannot stand here, since it returns no value from a function that must give a
  // vector. The failure is recorded and the caller goes on with what was decoded.
  EXPECT_TRUE(result && result->success());
  if (!result) return {};
  // The division drops a trailing part of a float. The bytes are then copied rather than cast,
  // because a string's buffer need not be aligned for floats.
  std::vector<float> samples(result->stdout_text.size() / sizeof(float));
  std::memcpy(samples.data(), result->stdout_text.data(), samples.size() * sizeof(float));
  return samples;
}

// The root mean square of each `window` samples.
inline std::vector<double> window_levels(const std::vector<float>& samples, std::size_t window) {
  std::vector<double> levels;
  // Only whole windows count: 10 samples with a window of 4 give two levels, and the last 2
  // samples are left out. The window must be above zero, or start would never move.
  for (std::size_t start = 0; start + window <= samples.size(); start += window) {
    double sum = 0;
    for (std::size_t i = start; i < start + window; ++i) sum += double(samples[i]) * samples[i];
    levels.push_back(std::sqrt(sum / window));
  }
  return levels;
}

}  // namespace app_lib::audio::test
