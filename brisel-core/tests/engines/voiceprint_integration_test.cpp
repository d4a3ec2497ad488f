// The sherpa-onnx extractor on a synthetic NeMo-style model: embeddings of the model's dimension,
// none for too little audio, different voices told apart, and models it must refuse.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "engines/voiceprint.h"
#include "support/scratch_dir.h"
#include "support/synthetic_speaker_models.h"

namespace {

namespace fs = std::filesystem;
namespace voiceprint = brisel_core::engines::voiceprint;
using brisel_core::test_support::ScratchDir;

std::vector<float> tone(double hz, std::size_t samples) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * double(i) / 16000));
  return out;
}

class Extractor : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    auto models = brisel_core::test_support::write_synthetic_speaker_models(dir_->path(), 64);
    ASSERT_TRUE(models) << models.error();
    model_ = models->embedding;
  }
  static void TearDownTestSuite() { delete dir_; }
  static ScratchDir* dir_;
  static fs::path model_;
};
ScratchDir* Extractor::dir_ = nullptr;
fs::path Extractor::model_;

TEST_F(Extractor, EmbedsWithTheModelsDimensionOnceThereIsAFrame) {
  auto extractor = voiceprint::extractor::create({.model = model_, .width = 64});
  ASSERT_TRUE(extractor) << extractor.error();
  // One 25 ms frame (400 samples) is the least the model can take.
  EXPECT_FALSE(voiceprint::extractor::compute_embedding(**extractor, 16000, {}));
  EXPECT_FALSE(voiceprint::extractor::compute_embedding(**extractor, 16000, tone(200, 399)));
  const auto low = voiceprint::extractor::compute_embedding(**extractor, 16000, tone(200, 400));
  ASSERT_TRUE(low);
  EXPECT_EQ(low->size(), 64u);

  // The same voice twice is alike, another is not; the extractor serves many calls.
  const auto a = voiceprint::extractor::compute_embedding(**extractor, 16000, tone(200, 32000));
  const auto b = voiceprint::extractor::compute_embedding(**extractor, 16000, tone(210, 48000));
  const auto c = voiceprint::extractor::compute_embedding(**extractor, 16000, tone(2000, 32000));
  ASSERT_TRUE(a && b && c);
  EXPECT_GT(voiceprint::cosine_similarity(*a, *b), 0.75f);
  EXPECT_LT(voiceprint::cosine_similarity(*a, *c), 0.5f);
  // Chunked over 70 s: three pieces, averaged, still of the model's dimension.
  const auto long_one = voiceprint::extractor::compute_embedding_chunked(**extractor, 16000, tone(200, 70 * 16000));
  ASSERT_TRUE(long_one);
  EXPECT_EQ(long_one->size(), 64u);
  EXPECT_GT(voiceprint::cosine_similarity(*a, *long_one), 0.9f);
}

TEST_F(Extractor, RefusesWhatItCannotLoad) {
  ScratchDir dir;
  std::ofstream(dir.path() / "garbage.onnx") << "not a model";
  for (const fs::path& model : {dir.path() / "missing.onnx", dir.path() / "garbage.onnx"}) {
    SCOPED_TRACE(model.string());
    auto extractor = voiceprint::extractor::create({.model = model, .width = 64});
    ASSERT_FALSE(extractor);
    EXPECT_NE(extractor.error().find(model.string()), std::string::npos) << extractor.error();
  }
}

}  // namespace
