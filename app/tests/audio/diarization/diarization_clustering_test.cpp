// Offline clustering around scripted engines: which audio each cluster's embedding is made from,
// the least speech that gets one, what a failing extractor or separation leaves, and the user's
// own segments from the microphone track.

#include <gtest/gtest.h>

#include <map>

#include "audio/diarization/clustering.h"
#include "audio/fakes.h"

namespace app_lib::audio {
namespace {

namespace voiceprint = brisel_core::engines::voiceprint;
using diarization::ClusteringEngines;
using diarization::Segment;

// Answers with the segments it is given; records that it ran.
class ScriptedDiarizer : public diarization::Diarizer {
 public:
  explicit ScriptedDiarizer(std::optional<std::vector<Segment>> answer) : answer_(std::move(answer)) {}
  std::optional<std::vector<Segment>> process(std::span<const float>) override { return answer_; }

 private:
  std::optional<std::vector<Segment>> answer_;
};

// Records the audio of each call; the embedding is fixed per sample value, so a cluster's audio
// decides its voice: samples of value v give (v, 1 - v).
class RecordingExtractor : public voiceprint::extractor::Extractor {
 public:
  explicit RecordingExtractor(std::vector<std::vector<float>>* calls) : calls_(calls) {}
  std::optional<voiceprint::Embedding> compute_embedding(std::uint32_t, std::span<const float> samples) override {
    calls_->emplace_back(samples.begin(), samples.end());
    if (samples.empty()) return std::nullopt;
    return voiceprint::Embedding{samples[0], 1 - samples[0]};
  }

 private:
  std::vector<std::vector<float>>* calls_;
};

struct Engines {
  std::vector<std::vector<float>> extractor_calls;
  ClusteringEngines make(std::optional<std::vector<Segment>> segments, bool extractor_works = true) {
    ClusteringEngines e;
    e.make_diarizer = [segments](const std::string& seg, const std::string& emb)
        -> std::expected<std::unique_ptr<diarization::Diarizer>, std::string> {
      EXPECT_EQ(seg, "/models/seg.onnx");
      EXPECT_EQ(emb, "/models/emb.onnx");
      return std::make_unique<ScriptedDiarizer>(segments);
    };
    e.make_extractor = [this, extractor_works](const std::string&, std::size_t) -> std::expected<std::unique_ptr<voiceprint::extractor::Extractor>, std::string> {
      if (!extractor_works) return std::unexpected(std::string("no extractor"));
      return std::make_unique<RecordingExtractor>(&extractor_calls);
    };
    return e;
  }
};

// Ten seconds in which second k holds the value k / 10.
std::vector<float> ramp() {
  std::vector<float> out(160'000);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(i / 16'000) / 10.0f;
  return out;
}

// Paths no engine here opens; the embeddings the recording extractor gives have two values.
const diarization::ModelPaths kModels{"/models/seg.onnx", "/models/emb.onnx", 2};

std::expected<diarization::ClusteringResult, diarization::ClusteringError> cluster(Engines& engines, std::vector<float> samples,
                                                                                   std::optional<std::vector<Segment>> segments,
                                                                                   bool extractor_works = true) {
  return diarization::run_offline_clustering(std::move(samples), kModels, "meeting-9", engines.make(std::move(segments), extractor_works));
}

TEST(OfflineClustering, EachClusterIsEmbeddedFromItsOwnSpansCutAtTheEnd) {
  Engines engines;
  // Cluster 0: 1.0-2.0 s and 9.5-12.0 s (cut at 10 s): 1.5 s in all, exactly enough.
  // Cluster 1: 3.0-4.4 s: 1.4 s, too little. Cluster 2 starts at the end and adds nothing.
  const std::vector<Segment> segments{{1.0f, 2.0f, 0}, {3.0f, 4.4f, 1}, {9.5f, 12.0f, 0}, {10.0f, 11.0f, 2}};
  auto result = cluster(engines, ramp(), segments);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->segments, segments);
  ASSERT_EQ(engines.extractor_calls.size(), 1u);
  const auto& audio = engines.extractor_calls[0];
  ASSERT_EQ(audio.size(), 24'000u);
  EXPECT_EQ(audio.front(), 0.1f);   // from second 1
  EXPECT_EQ(audio[15'999], 0.1f);
  EXPECT_EQ(audio[16'000], 0.9f);   // then from second 9.5 to the end
  EXPECT_EQ(audio.back(), 0.9f);
  ASSERT_EQ(result->embeddings.size(), 1u);
  EXPECT_EQ(result->embeddings.at(0), (voiceprint::Embedding{0.1f, 0.9f}));
}

TEST(OfflineClustering, AlikeClustersMergeOnlyWhenThereIsAnExtractor) {
  // Clusters 3 and 5 speak in the same second, so their embeddings are equal; 4 differs.
  const std::vector<Segment> segments{{2.0f, 3.9f, 3}, {2.0f, 3.9f, 5}, {8.0f, 9.9f, 4}};
  {
    Engines engines;
    auto result = cluster(engines, ramp(), segments);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->segments, (std::vector<Segment>{{2.0f, 3.9f, 3}, {2.0f, 3.9f, 3}, {8.0f, 9.9f, 4}}));
    EXPECT_EQ(result->embeddings.size(), 2u);
  }
  {
    Engines engines;
    auto result = cluster(engines, ramp(), segments, /*extractor_works=*/false);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->segments, segments);
    EXPECT_TRUE(result->embeddings.empty());
  }
}

TEST(OfflineClustering, SeparationFailuresNameTheMeeting) {
  Engines engines;
  auto no_result = cluster(engines, ramp(), std::nullopt);
  ASSERT_FALSE(no_result);
  EXPECT_EQ(no_result.error().message, "Diarization failed to process audio for meeting meeting-9");
  EXPECT_TRUE(no_result.error().library);

  auto empty = cluster(engines, {}, std::vector<Segment>{});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->segments.empty());
  EXPECT_TRUE(empty->embeddings.empty());

  ClusteringEngines refusing = engines.make({});
  refusing.make_diarizer = [](const std::string&, const std::string&) -> std::expected<std::unique_ptr<diarization::Diarizer>, std::string> {
    return std::unexpected(std::string("refused"));
  };
  auto refused = diarization::run_offline_clustering(ramp(), kModels, "meeting-9", refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Failed to initialize offline speaker diarization for meeting meeting-9");

  ClusteringEngines throwing = engines.make({});
  throwing.make_diarizer = [](const std::string&, const std::string&) -> std::expected<std::unique_ptr<diarization::Diarizer>, std::string> {
    throw std::runtime_error("out of memory");
  };
  auto died = diarization::run_offline_clustering(ramp(), kModels, "meeting-9", throwing);
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().message, "Diarization task panicked: out of memory");
}

TEST(OwnVoice, MicrophoneSpeechBecomesTheUsersSegments) {
  auto log = std::make_shared<test::DetectorLog>();
  const vad::SpeechDetectorFactory factory = [log](std::uint32_t rate, std::uint32_t redemption_ms)
      -> std::expected<std::unique_ptr<vad::SpeechDetector>, std::string> {
    EXPECT_EQ(rate, 16000u);
    EXPECT_EQ(redemption_ms, 400u);
    return std::make_unique<test::ScriptedDetector>(log, std::deque<test::ScriptedDetector::Planned>{{16'000, test::speech(36'000, 1250.0)}},
                                                    std::vector<vad::SpeechSegment>{test::speech(8'000, 6000.0)});
  };
  auto own = diarization::me_segments_from_vad(std::vector<float>(7 * 16'000, 0.0f), factory);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, (std::vector<Segment>{{1.25f, 3.5f, -1}, {6.0f, 6.5f, -1}}));
  EXPECT_EQ(log->samples.size(), 7u * 16'000);

  const vad::SpeechDetectorFactory failing = [](std::uint32_t, std::uint32_t) -> std::expected<std::unique_ptr<vad::SpeechDetector>, std::string> {
    return std::unexpected(std::string("Failed to create VAD session: no model"));
  };
  auto failed = diarization::me_segments_from_vad({0.0f}, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to create VAD session: no model");
}

}  // namespace
}  // namespace app_lib::audio
