// Real speech through the real pipeline: two espeak-ng voices at 48 kHz as microphone and system
// audio, delivered in uneven chunks in interleaved order, with a scripted detector. Every input
// sample must reach the per-source outlets once and in order, and the saver must get exactly
// their mix, the end of the recording included.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "audio/audio_processing.h"
#include "audio/capture/pipeline.h"
#include "audio/transcription/vad.h"
#include "audio/fakes.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"

namespace app_lib::audio {
namespace {

using namespace std::chrono_literals;
using recording_state::AudioChunk;
using Source = recording_state::DeviceType;

// Speech at 48 kHz, scaled so two voices never clip, with no sample exactly 0, so that the
// zeros a window is padded with can be told from the voice.
std::vector<float> voice(std::string_view text, const std::filesystem::path& dir) {
  const auto wav = dir / (std::to_string(std::hash<std::string_view>{}(text)) + ".wav");
  auto spoken = brisel_core::test_support::espeak_to_wav(text, wav);
  EXPECT_TRUE(spoken) << spoken.error();
  auto audio = brisel_core::test_support::read_wav(wav);
  EXPECT_TRUE(audio) << audio.error();
  auto at48k = audio_processing::resample(audio->samples, static_cast<std::uint32_t>(audio->rate), 48000);
  EXPECT_TRUE(at48k);
  for (float& s : *at48k) {
    s *= 0.45f;
    if (s == 0.0f) s = 1e-6f;
  }
  return std::move(*at48k);
}

template <typename T>
std::vector<T> drain(shell::Receiver<T>& receiver) {
  std::vector<T> items;
  for (;;) {
    auto next = receiver.recv_for(30s);
    if (auto* item = std::get_if<T>(&next)) {
      items.push_back(std::move(*item));
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<shell::Closed>(next));
    return items;
  }
}

std::vector<float> without_padding(const std::vector<std::vector<float>>& windows) {
  std::vector<float> out;
  for (const auto& w : windows) {
    for (const float s : w) {
      if (s != 0.0f) out.push_back(s);
    }
  }
  return out;
}

TEST(PipelineWithSpeech, EverySampleReachesTheSaverIncludingTheTail) {
  brisel_core::test_support::ScratchDir dir;
  const auto mic = voice("The quarterly review starts now. Please share your screen with the team.", dir.path());
  const auto sys = voice("Thanks everyone. Let us begin with the numbers from last month.", dir.path());
  ASSERT_GT(mic.size(), 48000u);
  ASSERT_GT(sys.size(), 48000u);
  ASSERT_NE(mic.size() % 4800, 0u);

  shell::Runtime runtime{2};
  auto state = std::make_shared<test::FakeRecordingState>();
  auto detector = std::make_shared<test::DetectorLog>();
  std::deque<test::ScriptedDetector::Planned> script = {{48000, test::speech(16000, 300.0)}, {96000, test::speech(24000, 1500.0)}};
  pipeline::AudioPipelineManager manager(runtime, [&](std::uint32_t, std::uint32_t) -> std::expected<std::unique_ptr<vad::SpeechDetector>, std::string> {
    return std::make_unique<test::ScriptedDetector>(detector, std::move(script), std::vector<vad::SpeechSegment>{test::speech(8000, 4000.0)});
  });
  auto [ttx, trx] = shell::unbounded_channel<AudioChunk>();
  auto [stx, srx] = shell::unbounded_channel<AudioChunk>();
  auto [mtx, mrx] = shell::unbounded_channel<std::vector<float>>();
  auto [ytx, yrx] = shell::unbounded_channel<std::vector<float>>();
  ASSERT_TRUE(manager.start(state, std::move(ttx), 48000, std::move(stx), {"Built-in Microphone", device_detection::InputDeviceKind::Wired},
                            {"Speakers", device_detection::InputDeviceKind::Wired}, std::move(mtx), std::move(ytx)));

  // Devices deliver blocks of their own sizes at their own pace; the two sources interleave.
  const std::size_t mic_blocks[] = {480, 512, 441, 1024};
  const std::size_t sys_blocks[] = {512, 960, 128};
  std::size_t m = 0, s = 0, id = 0;
  double t = 0;
  while (m < mic.size() || s < sys.size()) {
    if (m < mic.size()) {
      const std::size_t n = std::min(mic_blocks[id % 4], mic.size() - m);
      ASSERT_TRUE(state->send_audio_chunk({{mic.begin() + m, mic.begin() + m + n}, 48000, t, id, Source::Microphone}));
      m += n;
    }
    if (s < sys.size() && id % 3 != 1) {
      const std::size_t n = std::min(sys_blocks[id % 3], sys.size() - s);
      ASSERT_TRUE(state->send_audio_chunk({{sys.begin() + s, sys.begin() + s + n}, 48000, t, id, Source::System}));
      s += n;
    }
    ++id;
    t += 0.01;
  }
  manager.force_flush_and_stop();

  const auto mic_windows = drain(mrx);
  const auto sys_windows = drain(yrx);
  const auto mixed = drain(srx);
  const auto segments = drain(trx);

  EXPECT_EQ(without_padding(mic_windows), mic);
  EXPECT_EQ(without_padding(sys_windows), sys);
  ASSERT_EQ(mixed.size(), mic_windows.size());
  ASSERT_EQ(sys_windows.size(), mic_windows.size());
  std::vector<float> saved;
  for (std::size_t w = 0; w < mixed.size(); ++w) {
    ASSERT_EQ(mixed[w].data, pipeline::ProfessionalAudioMixer::mix_window(mic_windows[w], sys_windows[w])) << "window " << w;
    saved.insert(saved.end(), mixed[w].data.begin(), mixed[w].data.end());
  }
  EXPECT_LT(mixed.back().data.size(), 4800u);  // the tail: less than a window, not padded to one
  EXPECT_GE(saved.size(), std::max(mic.size(), sys.size()));
  {
    std::lock_guard lock(detector->mutex);
    EXPECT_EQ(detector->samples, saved);  // the detector heard exactly what was saved
  }
  ASSERT_EQ(segments.size(), 3u);
  for (std::size_t i = 0; i < segments.size(); ++i) EXPECT_EQ(segments[i].chunk_id, i);
  EXPECT_EQ(segments[2].data.size(), 8000u);  // released by the flush
}

// The stop comes while someone speaks, with part of a window still queued: that part must reach
// the real detector before its forced end, so the utterance ends once, at the input's end, and no
// audio goes to transcription twice.
TEST(PipelineWithSpeech, AStopInTheMiddleOfSpeechEndsTheUtteranceOnceAtTheInputsEnd) {
  brisel_core::test_support::ScratchDir dir;
  auto mic = voice("Let us walk through the budget for the next quarter and the hiring plan for the team.", dir.path());
  // Cut inside a word, away from a window's edge: the last 20 ms before the cut are loud.
  std::size_t cut = mic.size() * 3 / 4;
  const auto loud = [&](std::size_t end) {
    double sum = 0;
    for (std::size_t i = end - 960; i < end; ++i) sum += static_cast<double>(mic[i]) * mic[i];
    return std::sqrt(sum / 960) > 0.03;
  };
  while (cut < mic.size() && (!loud(cut) || cut % 4800 < 800 || cut % 4800 > 4000)) cut += 480;
  ASSERT_LT(cut, mic.size());
  mic.resize(cut);
  const double input_ms = static_cast<double>(mic.size()) / 48.0;

  shell::Runtime runtime{2};
  auto state = std::make_shared<test::FakeRecordingState>();
  pipeline::AudioPipelineManager manager(runtime, vad::silero_detector_factory());
  auto [ttx, trx] = shell::unbounded_channel<AudioChunk>();
  ASSERT_TRUE(manager.start(state, std::move(ttx), 48000, std::nullopt, {"Built-in Microphone", device_detection::InputDeviceKind::Wired},
                            {"Speakers", device_detection::InputDeviceKind::Wired}, std::nullopt, std::nullopt));
  double t = 0;
  for (std::size_t at = 0, id = 0; at < mic.size(); at += 480, ++id, t += 0.01) {
    const std::size_t n = std::min<std::size_t>(480, mic.size() - at);
    ASSERT_TRUE(state->send_audio_chunk({{mic.begin() + at, mic.begin() + at + n}, 48000, t, id, Source::Microphone}));
  }
  state->recording = false;  // the stop: no chunk comes after this
  manager.force_flush_and_stop();

  const auto segments = drain(trx);
  ASSERT_FALSE(segments.empty());
  double previous_end = -1.0;
  for (const auto& segment : segments) {
    const double start_ms = segment.timestamp * 1000.0;
    const double end_ms = start_ms + static_cast<double>(segment.data.size()) / 16.0;
    EXPECT_GE(start_ms, previous_end - 0.5) << "segments overlap: audio sent twice";
    previous_end = end_ms;
  }
  EXPECT_NEAR(previous_end, input_ms, 40.0) << "the last utterance ends at the input's end";
}

}  // namespace
}  // namespace app_lib::audio
