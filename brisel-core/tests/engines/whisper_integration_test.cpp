// whisper.cpp, as Brisel builds it, loads a ggml Whisper model and runs it over espeak-ng's speech.
// The models are synthetic (random weights), so what they transcribe is noise: these tests check
// loading and running, not accuracy.

#include "support/scratch_dir.h"
#include "support/spoken_audio.h"
#include "support/synthetic_whisper_model.h"

#include <gtest/gtest.h>
#include <whisper.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

namespace {

using brisel_core::test_support::ScratchDir;
using brisel_core::test_support::speak;
using brisel_core::test_support::synthetic_whisper_token;
using brisel_core::test_support::WhisperShape;
using brisel_core::test_support::write_synthetic_whisper_model;

using Context = std::unique_ptr<whisper_context, decltype(&whisper_free)>;

Context load(const std::filesystem::path &model) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  return Context(whisper_init_from_file_with_params(model.c_str(), params), &whisper_free);
}

// Far smaller than any published model, so a test can afford it; the layers are the same kind.
WhisperShape small_shape(int32_t n_vocab) {
  WhisperShape shape;
  shape.n_vocab = n_vocab;
  shape.n_audio_state = shape.n_text_state = 64;
  shape.n_audio_head = shape.n_text_head = 2;
  shape.n_audio_layer = shape.n_text_layer = 1;
  return shape;
}

struct Case {
  const char *name;
  WhisperShape shape;
  const char *language; // "auto" makes whisper_full detect it first
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class WhisperRuns : public testing::TestWithParam<Case> {};

TEST_P(WhisperRuns, LoadsModelAndTranscribesSpeech) {
  const Case &c = GetParam();
  ScratchDir dir;
  const std::filesystem::path model = dir.path() / "model.bin";
  auto written = write_synthetic_whisper_model(model, c.shape);
  ASSERT_TRUE(written) << written.error();

  Context ctx = load(model);
  ASSERT_TRUE(ctx) << "whisper.cpp refused the model; its log above says why";
  EXPECT_EQ(whisper_model_n_audio_state(ctx.get()), c.shape.n_audio_state);
  EXPECT_EQ(whisper_model_n_text_layer(ctx.get()), c.shape.n_text_layer);
  EXPECT_EQ(whisper_model_n_mels(ctx.get()), c.shape.n_mels);
  EXPECT_EQ(whisper_n_vocab(ctx.get()), c.shape.n_vocab);
  EXPECT_EQ(whisper_is_multilingual(ctx.get()), c.shape.n_vocab > 51864);
  // Token texts read back in place show the vocabulary was parsed where it was written.
  for (whisper_token id : {0, 220, 12345, whisper_token_eot(ctx.get()) - 1}) {
    EXPECT_EQ(whisper_token_to_str(ctx.get(), id), synthetic_whisper_token(id)) << "token " << id;
  }
  EXPECT_STREQ(whisper_token_to_str(ctx.get(), whisper_token_eot(ctx.get())), "[_EOT_]");

  auto speech = speak("The quarterly budget review starts on Monday morning.", dir.path());
  ASSERT_TRUE(speech) << speech.error();
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = 2;
  params.print_progress = false;
  params.language = c.language;
  ASSERT_EQ(whisper_full(ctx.get(), params, speech->data(), static_cast<int>(speech->size())), 0);

  const int language = whisper_full_lang_id(ctx.get());
  EXPECT_GE(language, 0);
  EXPECT_LE(language, whisper_lang_max_id());
  for (int i = 0; i < whisper_full_n_segments(ctx.get()); ++i) {
    EXPECT_NE(whisper_full_get_segment_text(ctx.get(), i), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, WhisperRuns,
                         testing::Values(Case{"TinyEnShape", WhisperShape{}, "en"},
                                         Case{"SmallMultilingual", small_shape(51865), "auto"}),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST(Whisper, RefusesTruncatedModel) {
  ScratchDir dir;
  const std::filesystem::path model = dir.path() / "model.bin";
  auto written = write_synthetic_whisper_model(model, small_shape(51864));
  ASSERT_TRUE(written) << written.error();
  // Cut inside the tensors, the way an interrupted download ends.
  std::filesystem::resize_file(model, std::filesystem::file_size(model) * 2 / 3);

  EXPECT_FALSE(load(model));
}

} // namespace
