// A recording saver over a scratch recordings folder, with a fixed clock and the events it emits.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <numbers>
#include <sstream>
#include <vector>

#include "audio/recording/recording_saver.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace app_lib::audio::test {

namespace fs = std::filesystem;
using recording_state::AudioChunk;
using recording_state::AudioReceiver;
using recording_state::AudioSender;

using brisel_core::test_support::read_file;

// 2025-03-04 09:30:12.5 UTC.
inline std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2025} / March / 4} + hours{9} + minutes{30} + seconds{12} + milliseconds{500};
}

// A mix chunk of `n` samples: a tone whose loudness changes each second, so that audio that goes
// missing or out of order shows.
inline AudioChunk mix_chunk(std::size_t n, std::uint64_t first_sample, std::uint64_t id = 0) {
  AudioChunk chunk;
  chunk.data.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t s = first_sample + i;
    const double amplitude = 0.1 + 0.05 * double((s / 48000) % 8);
    chunk.data[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 330.0 * double(s) / 48000.0));
  }
  chunk.sample_rate = 48000;
  chunk.timestamp = double(first_sample) / 48000.0;
  chunk.chunk_id = id;
  return chunk;
}

struct SaverFixture {
  brisel_core::test_support::ScratchDir root;
  shell::Runtime runtime{2};
  shell::AppHandle app{runtime, shell::AppPaths{}};
  std::mutex mutex;
  std::vector<nlohmann::json> saved_events;

  SaverFixture() {
    app.events().listen("recording-saved", [this](const nlohmann::json& payload) {
      std::lock_guard lock(mutex);
      saved_events.push_back(payload);
    });
  }

  fs::path recordings() const { return root.path() / "recordings"; }

  recording_saver::SaverOptions options(encode_ffmpeg::FfmpegRun ffmpeg = encode_ffmpeg::FfmpegRun::with_program("/usr/bin/ffmpeg")) {
    recording_saver::SaverOptions o;
    o.recordings_folder = [dir = recordings()] { return dir; };
    o.now = fixed_time;
    o.checkpoints.ffmpeg = std::move(ffmpeg);
    o.drain_timeout = std::chrono::seconds(30);
    return o;
  }

  // Every entry under the recordings folder (none when it does not exist).
  std::vector<fs::path> files_on_disk() const {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(recordings(), ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(recordings())) out.push_back(e.path());
    return out;
  }
};

// Feeds `seconds` of the mix in 600 ms chunks, as the pipeline sends it.
inline std::uint64_t feed(AudioSender& sender, double seconds, std::uint64_t first_sample = 0) {
  constexpr std::size_t kWindow = 28800;
  const auto total = static_cast<std::uint64_t>(std::llround(seconds * 48000));
  std::uint64_t sent = 0;
  while (sent < total) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, total - sent));
    EXPECT_TRUE(sender.send(mix_chunk(n, first_sample + sent)));
    sent += n;
  }
  return first_sample + sent;
}

}  // namespace app_lib::audio::test
