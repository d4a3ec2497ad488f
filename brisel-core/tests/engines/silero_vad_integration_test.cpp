// Brisel's ONNX Runtime runs the real Silero VAD model, which hears espeak-ng's speech where it is
// and nothing in the silence around it.

#include "engines/silero_vad.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

namespace {

using brisel_core::test_support::kSpeechRate;
using brisel_core::test_support::ScratchDir;
using brisel_core::test_support::SileroVad;
using brisel_core::test_support::speak;

constexpr size_t kWindow = SileroVad::kWindow;
constexpr float kSpeechThreshold = 0.5f;

// espeak-ng's own quiet edges do not count as speech; -40 dBFS is well below its voice.
constexpr float kAudibleLevel = 0.01f;

// The model still answers "speech" for a few windows after speech stops: its recurrent state and
// the 64 samples of context carry the last of it.
constexpr size_t kHangover = kSpeechRate / 10;

TEST(SileroVad, FindsSpeechBetweenSilences) {
  ScratchDir dir;
  auto speech = speak("The quarterly budget review starts on Monday morning.", dir.path());
  ASSERT_TRUE(speech) << speech.error();

  std::vector<float> signal(kSpeechRate, 0.0f);
  signal.insert(signal.end(), speech->begin(), speech->end());
  signal.resize(signal.size() + kSpeechRate, 0.0f);
  signal.resize((signal.size() + kWindow - 1) / kWindow * kWindow, 0.0f);

  const auto audible = [](float x) { return std::abs(x) > kAudibleLevel; };
  const size_t speech_begin = std::find_if(signal.begin(), signal.end(), audible) - signal.begin();
  const size_t speech_end = signal.rend() - std::find_if(signal.rbegin(), signal.rend(), audible);
  ASSERT_GT(speech_end, speech_begin + kSpeechRate) << "espeak-ng said less than a second";

  SileroVad vad(BRISEL_SILERO_VAD_MODEL);
  std::string timeline; // one mark per window, shown when something fails
  size_t inside = 0, heard_inside = 0, heard_before = 0, heard_after = 0;
  for (size_t at = 0; at < signal.size(); at += kWindow) {
    const bool heard =
        vad.next(std::span<const float, kWindow>(signal.data() + at, kWindow)) > kSpeechThreshold;
    timeline += heard ? '#' : '.';
    if (at + kWindow <= speech_begin) {
      heard_before += heard;
    } else if (at >= speech_end + kHangover) {
      heard_after += heard;
    } else if (at >= speech_begin && at + kWindow <= speech_end) {
      ++inside;
      heard_inside += heard;
    }
  }

  SCOPED_TRACE("windows of 32 ms, # = speech: " + timeline);
  EXPECT_EQ(heard_before, 0u);
  EXPECT_EQ(heard_after, 0u);
  // The gaps between espeak-ng's words are real silences, so not every window inside is speech.
  EXPECT_GE(heard_inside * 10, inside * 8) << heard_inside << " of " << inside;
}

} // namespace
