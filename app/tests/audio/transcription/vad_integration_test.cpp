// The Silero detector carried in the program, on espeak-ng's speech: utterances where the voice
// is, none in silence or noise, at the rates its users feed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "audio/audio_processing.h"
#include "audio/transcription/vad.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"

namespace app_lib::audio {
namespace {

using brisel_core::test_support::kSpeechRate;
using vad::SpeechSegment;

// espeak-ng's own quiet edges are not speech; -40 dBFS is well below its voice.
constexpr float kAudible = 0.01f;

struct Spoken {
  std::vector<float> signal;  // 16 kHz
  double begin_ms = 0;        // of the audible voice
  double end_ms = 0;
};

// Speech with `silence_s` seconds of silence on each side.
Spoken spoken(std::string_view text, double silence_s) {
  brisel_core::test_support::ScratchDir dir;
  auto speech = brisel_core::test_support::speak(text, dir.path());
  EXPECT_TRUE(speech) << speech.error();
  Spoken out;
  const auto pad = static_cast<std::size_t>(silence_s * kSpeechRate);
  out.signal.assign(pad, 0.0f);
  out.signal.insert(out.signal.end(), speech->begin(), speech->end());
  out.signal.resize(out.signal.size() + pad, 0.0f);
  const auto audible = [](float x) { return std::abs(x) > kAudible; };
  const auto first = std::find_if(out.signal.begin(), out.signal.end(), audible) - out.signal.begin();
  const auto last = out.signal.rend() - std::find_if(out.signal.rbegin(), out.signal.rend(), audible);
  out.begin_ms = static_cast<double>(first) / 16.0;
  out.end_ms = static_cast<double>(last) / 16.0;
  return out;
}

std::vector<SpeechSegment> detect(std::span<const float> signal, std::uint32_t rate, std::uint32_t redemption_ms) {
  auto processor = vad::ContinuousVadProcessor::create(rate, redemption_ms);
  EXPECT_TRUE(processor) << processor.error();
  if (!processor) return {};
  std::vector<SpeechSegment> out;
  // Fed as a device would, in 10 ms blocks.
  const std::size_t block = rate / 100;
  for (std::size_t at = 0; at < signal.size(); at += block) {
    auto segments = (*processor)->process_audio(signal.subspan(at, std::min(block, signal.size() - at)));
    EXPECT_TRUE(segments) << segments.error();
    if (segments) out.insert(out.end(), segments->begin(), segments->end());
  }
  auto rest = (*processor)->flush();
  EXPECT_TRUE(rest) << rest.error();
  if (rest) out.insert(out.end(), rest->begin(), rest->end());
  return out;
}

std::string describe(const std::vector<SpeechSegment>& segments) {
  std::string out;
  for (const auto& s : segments) out += "[" + std::to_string(s.start_ms) + ", " + std::to_string(s.end_ms) + ") ";
  return out;
}

// The utterances cover the voice and stay close to it.
void expect_covers(const std::vector<SpeechSegment>& segments, const Spoken& speech) {
  SCOPED_TRACE("voice [" + std::to_string(speech.begin_ms) + ", " + std::to_string(speech.end_ms) + "), found " + describe(segments));
  ASSERT_FALSE(segments.empty());
  // Starts reach back 300 ms before the first speech frame; the model hears a voice a frame or
  // two after it begins.
  EXPECT_LE(segments.front().start_ms, speech.begin_ms);
  EXPECT_GE(segments.front().start_ms, speech.begin_ms - 300.0 - 30.0);
  EXPECT_GE(segments.back().end_ms, speech.end_ms);
  EXPECT_LE(segments.back().end_ms, speech.end_ms + 400.0 + 200.0);
  for (const auto& s : segments) {
    EXPECT_EQ(s.samples.size(), static_cast<std::size_t>(std::llround((s.end_ms - s.start_ms) * 16.0)));
    EXPECT_FLOAT_EQ(s.confidence, 0.9f);
  }
  // Gaps between utterances are pauses that outlasted the redemption time.
  for (std::size_t i = 1; i < segments.size(); ++i) EXPECT_GE(segments[i].start_ms, segments[i - 1].end_ms - 400.0);
}

TEST(SileroDetector, FindsSpeechBetweenSilences) {
  const auto speech = spoken("The quarterly budget review starts on Monday morning. Please bring the figures.", 1.5);
  const auto segments = detect(speech.signal, 16000, 500);
  expect_covers(segments, speech);

  // Speaker separation's short redemption splits at more pauses, never fewer.
  const auto short_redemption = detect(speech.signal, 16000, 400);
  expect_covers(short_redemption, speech);
  EXPECT_GE(short_redemption.size(), segments.size());
}

TEST(SileroDetector, HearsTheSameSpeechAt48kHz) {
  // Dictation feeds 48 kHz and the pipeline its own rate; the processor brings both to 16 kHz.
  const auto speech = spoken("Send the minutes to everyone who joined the call today.", 1.0);
  auto at48k = audio_processing::resample(speech.signal, 16000, 48000);
  ASSERT_TRUE(at48k);
  expect_covers(detect(*at48k, 48000, 1000), speech);
}

TEST(SileroDetector, HearsNothingInSilenceOrNoise) {
  const std::size_t n = 30 * kSpeechRate;
  std::mt19937 random(7);
  std::normal_distribution<float> gauss(0.0f, 1.0f);

  std::vector<float> white(n), brown(n), hum(n);
  float level = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    white[i] = 0.05f * gauss(random);
    level = 0.995f * level + 0.02f * gauss(random);
    brown[i] = std::clamp(level, -1.0f, 1.0f);
    hum[i] = 0.2f * std::sin(2.0f * 3.14159265f * 50.0f * static_cast<float>(i) / kSpeechRate) + 0.01f * gauss(random);
  }
  const std::vector<std::pair<const char*, std::vector<float>>> cases = {
      {"silence", std::vector<float>(n, 0.0f)}, {"white noise", white}, {"brown noise", brown}, {"mains hum", hum}};
  for (const auto& [name, signal] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(describe(detect(signal, 16000, 500)), "");
  }
}

TEST(SileroDetector, StoredRecordingPassFindsEachUtterance) {
  // Over 60 s, so the pass goes in pieces: three sentences with long pauses between them.
  const auto first = spoken("Good morning, let us start with the agenda.", 0.0);
  const auto second = spoken("The release moves to next Thursday.", 0.0);
  const auto third = spoken("Thanks everyone, see you next week.", 0.0);
  std::vector<float> signal(5 * kSpeechRate, 0.0f);
  std::vector<double> begins;
  for (const auto* s : {&first, &second, &third}) {
    begins.push_back(static_cast<double>(signal.size()) / 16.0 + s->begin_ms);
    signal.insert(signal.end(), s->signal.begin(), s->signal.end());
    signal.resize(signal.size() + 25 * kSpeechRate, 0.0f);
  }
  ASSERT_GT(signal.size(), vad::kSinglePassLimit);

  auto segments = vad::get_speech_chunks(signal, 2000);
  ASSERT_TRUE(segments) << segments.error();
  SCOPED_TRACE(describe(*segments));
  ASSERT_EQ(segments->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR((*segments)[i].start_ms, begins[i] - 300.0, 100.0) << i;
  }
}

}  // namespace
}  // namespace app_lib::audio
