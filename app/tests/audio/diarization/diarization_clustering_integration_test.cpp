// The clustering steps on real engines: sherpa-onnx's separation and extractor over synthetic
// models (two voices as tones of different pitch), and the Silero detector on espeak-ng's speech
// for the user's own voice.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <set>

#include "audio/diarization/clustering.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"
#include "support/synthetic_speaker_models.h"

namespace app_lib::audio {
namespace {

using brisel_core::test_support::ScratchDir;
using diarization::Segment;

void append_tone(std::vector<float>& out, double hz, double seconds) {
  const auto n = static_cast<std::size_t>(seconds * 16000);
  for (std::size_t i = 0; i < n; ++i) out.push_back(0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * double(i) / 16000)));
}
void append_silence(std::vector<float>& out, double seconds) { out.resize(out.size() + static_cast<std::size_t>(seconds * 16000), 0.0f); }

TEST(OfflineClusteringOnSherpaOnnx, SortedSegmentsAndEmbeddingsOfTheModelsDimension) {
  ScratchDir dir;
  auto models = brisel_core::test_support::write_synthetic_speaker_models(dir.path(), 192);
  ASSERT_TRUE(models) << models.error();

  // A low voice, a high one, the low one again, with pauses between.
  struct Turn {
    double start, end;
    bool low;
  };
  const Turn turns[] = {{2, 10, true}, {13, 21, false}, {24, 30, true}};
  std::vector<float> audio;
  append_silence(audio, 2);
  append_tone(audio, 200, 8);
  append_silence(audio, 3);
  append_tone(audio, 2000, 8);
  append_silence(audio, 3);
  append_tone(audio, 200, 6);
  append_silence(audio, 2);

  auto result = diarization::run_offline_clustering(audio, {models->segmentation, models->embedding, 192}, "meeting-1");
  ASSERT_TRUE(result) << result.error().message;
  const auto& segments = result->segments;
  ASSERT_FALSE(segments.empty());
  EXPECT_TRUE(std::is_sorted(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; }));
  // Every segment lies in one turn, and a turn's voice is one cluster throughout.
  std::map<bool, std::set<std::int32_t>> clusters_by_voice;
  for (const auto& s : segments) {
    const auto turn = std::find_if(std::begin(turns), std::end(turns), [&](const Turn& t) { return s.start >= t.start - 0.5 && s.end <= t.end + 0.5; });
    ASSERT_NE(turn, std::end(turns)) << s.start << "-" << s.end;
    clusters_by_voice[turn->low].insert(s.cluster);
  }
  ASSERT_EQ(clusters_by_voice.size(), 2u);
  EXPECT_EQ(clusters_by_voice[true].size(), 1u);
  EXPECT_EQ(clusters_by_voice[false].size(), 1u);
  EXPECT_NE(*clusters_by_voice[true].begin(), *clusters_by_voice[false].begin());
  // Both have far more than 1.5 s of speech, and are not alike enough to merge.
  ASSERT_EQ(result->embeddings.size(), 2u);
  for (const auto& [cluster, embedding] : result->embeddings) EXPECT_EQ(embedding.size(), 192u) << cluster;

  // A recording without speech has no segments and no embeddings.
  std::vector<float> quiet;
  append_silence(quiet, 15);
  auto nothing = diarization::run_offline_clustering(quiet, {models->segmentation, models->embedding, 192}, "meeting-2");
  ASSERT_TRUE(nothing) << nothing.error().message;
  EXPECT_TRUE(nothing->segments.empty());
  EXPECT_TRUE(nothing->embeddings.empty());
}

TEST(OwnVoiceOnSilero, SegmentsLieWithinTheSpeech) {
  ScratchDir dir;
  auto speech = brisel_core::test_support::speak("Thanks everyone, let us start with the figures from last week.", dir.path());
  ASSERT_TRUE(speech) << speech.error();
  std::vector<float> audio;
  append_silence(audio, 3);
  const double begin = 3.0;
  audio.insert(audio.end(), speech->begin(), speech->end());
  const double end = static_cast<double>(audio.size()) / 16000;
  append_silence(audio, 3);

  auto own = diarization::me_segments_from_vad(std::move(audio));
  ASSERT_TRUE(own) << own.error();
  ASSERT_FALSE(own->empty());
  for (const auto& s : *own) {
    EXPECT_EQ(s.cluster, -1);
    EXPECT_LT(s.start, s.end);
    // espeak-ng's quiet edges, the detector's frames and its redemption time blur the edges.
    EXPECT_GE(s.start, begin - 0.3) << s.start;
    EXPECT_LE(s.end, end + 0.6) << s.end;
  }
  EXPECT_TRUE(std::is_sorted(own->begin(), own->end(), [](const Segment& a, const Segment& b) { return a.start < b.start; }));
}

TEST(DecodeTo16k, AFileBecomesMono16kSamples) {
  ScratchDir dir;
  const auto wav = dir.path() / "spoken.wav";
  ASSERT_TRUE(brisel_core::test_support::espeak_to_wav("One two three.", wav));
  const auto original = brisel_core::test_support::read_wav(wav);
  ASSERT_TRUE(original) << original.error();
  ASSERT_NE(original->rate, 16000);  // espeak-ng writes 22 050 Hz: the conversion is exercised

  auto samples = diarization::decode_to_16k_samples(wav);
  ASSERT_TRUE(samples) << samples.error();
  const double expected = static_cast<double>(original->samples.size()) * 16000 / original->rate;
  EXPECT_NEAR(static_cast<double>(samples->size()), expected, 16000 * 0.05);
  EXPECT_GT(*std::max_element(samples->begin(), samples->end()), 0.05f);

  auto missing = diarization::decode_to_16k_samples(dir.path() / "missing.wav");
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace app_lib::audio
