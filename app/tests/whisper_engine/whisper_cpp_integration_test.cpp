// The engine over the real whisper.cpp: a synthetic model of the "tiny" entry's shapes and size
// is found by the scan, loaded, run over espeak-ng's speech, aborted mid-way and unloaded; hostile
// audio and languages end in text or an error, never a crash. The model's decoder ends every
// window at once (its text is empty), so each 30 s window costs one encoder pass and the tests stay
// quick; decoding of random tokens is covered by the core's whisper.cpp test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "support/command_harness.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"
#include "support/synthetic_whisper_model.h"
#include "whisper_engine/commands.h"
#include "whisper_engine/whisper_engine.h"

namespace {
namespace whisper_cpp_integration_test {

namespace fs = std::filesystem;
using namespace app_lib::whisper_engine::whisper_engine;
using brisel_core::test_support::ScratchDir;
using brisel_core::test_support::WhisperShape;
using namespace std::chrono_literals;

// One model and one recording for the whole program: writing 75 MB per test would dominate.
class RealWhisper : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    WhisperShape tiny;
    tiny.n_vocab = 51865;  // multilingual, as the "tiny" entry is
    tiny.ends_at_once = true;
    ASSERT_TRUE(brisel_core::test_support::write_synthetic_whisper_model(dir_->path() / "ggml-tiny.bin", tiny));
    auto speech = brisel_core::test_support::speak("The quarterly budget review starts on Monday morning.", dir_->path());
    ASSERT_TRUE(speech) << speech.error();
    speech_ = new std::vector<float>(std::move(*speech));
  }
  static void TearDownTestSuite() {
    delete speech_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(speech_);
    engine_ = WhisperEngine::new_with_models_dir(dir_->path()).value();
  }

  std::shared_ptr<WhisperEngine> engine_;
  static inline ScratchDir* dir_ = nullptr;
  static inline std::vector<float>* speech_ = nullptr;
};

TEST_F(RealWhisper, ScansLoadsTranscribesAndUnloads) {
  EXPECT_GE(fs::file_size(dir_->path() / "ggml-tiny.bin"), minimum_size_bytes(*find_catalogue_entry("tiny")));
  const auto models = engine_->discover_models();
  ASSERT_EQ(models[0].status, ModelStatus::available());
  ASSERT_TRUE(engine_->load_model("tiny"));

  auto text = engine_->transcribe_audio(*speech_, "auto", std::string("Brisel"));
  ASSERT_TRUE(text) << text.error();
  auto scored = engine_->transcribe_audio_scored(*speech_, "en", std::nullopt);
  ASSERT_TRUE(scored) << scored.error();
  EXPECT_TRUE(scored->partial) << "a few seconds of speech is partial";
  if (scored->confidence) {
    EXPECT_GE(scored->confidence->confidence, 0.0f);
    EXPECT_LE(scored->confidence->confidence, 1.0f);
  }

  EXPECT_TRUE(engine_->unload_model());
  EXPECT_EQ(engine_->transcribe_audio(*speech_, "en", std::nullopt).error(), "No model loaded. Please load a model first.");
}

TEST_F(RealWhisper, ThePromptWindowIsTheModelsOwnCountedWithItsTokenizer) {
  EXPECT_FALSE(engine_->prompt_window()) << "no model, no window";
  engine_->discover_models();
  ASSERT_TRUE(engine_->load_model("tiny"));
  auto window = engine_->prompt_window();
  ASSERT_TRUE(window);
  // Half of the 448-token text context, less the token that marks the prompt as past text.
  EXPECT_EQ(window->max_tokens, 223u);
  // This model's vocabulary has no merges for these letters: one token per byte.
  EXPECT_EQ(window->count_tokens("Brisel, Zara"), 12u);
  EXPECT_EQ(window->count_tokens(""), 0u);

  // Sixty long terms of which whisper.cpp would keep only the last ones: the most used come first
  // and stay, within the window.
  std::vector<std::string> terms;
  for (int i = 0; i < 60; ++i) terms.push_back("Quarterly planning review " + std::to_string(i));
  const auto fitted = brisel_core::dictionary::fit_terms(terms, *window);
  EXPECT_TRUE(fitted.text.starts_with("Quarterly planning review 0, Quarterly planning review 1, ")) << fitted.text;
  EXPECT_LE(window->count_tokens(fitted.text), 223u);
  EXPECT_EQ(fitted.terms, 7u);

  // The window holds its model: it still counts after the engine unloaded it.
  EXPECT_TRUE(engine_->unload_model());
  EXPECT_EQ(window->count_tokens("Brisel"), 6u);
  EXPECT_FALSE(engine_->prompt_window());
}

TEST_F(RealWhisper, AbortEndsALongRecognitionEarly) {
  engine_->discover_models();
  ASSERT_TRUE(engine_->load_model("tiny"));
  // Ten minutes: twenty 30 s windows, far longer than the abort below takes to be seen.
  std::vector<float> audio;
  while (audio.size() < 600 * 16000) audio.insert(audio.end(), speech_->begin(), speech_->end());

  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto running = std::async(std::launch::async, [&] { return engine_->transcribe_audio_scored_abortable(audio, "en", std::nullopt, flag); });
  std::this_thread::sleep_for(200ms);
  flag->store(true);
  auto result = running.get();
  ASSERT_TRUE(result) << result.error();
  // Ten minutes that ran to the end would not be partial: `partial` here says whisper.cpp stopped on
  // the flag mid-run. How soon it stops is a figure for a benchmark, not for a test run under load.
  EXPECT_TRUE(result->partial);
  EXPECT_EQ(result->text, "");
  EXPECT_EQ(result->confidence, std::nullopt);
  // The engine goes on working after an abort.
  EXPECT_TRUE(engine_->transcribe_audio_scored(*speech_, "en", std::nullopt));
}

TEST_F(RealWhisper, HostileInputEndsInTextOrAnError) {
  engine_->discover_models();
  ASSERT_TRUE(engine_->load_model("tiny"));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> audio;
    std::optional<std::string> language;
    std::optional<std::string> prompt = std::nullopt;
  };
  const Case cases[] = {
      {"no samples", {}, "en"},
      {"one sample", {0.5f}, "en"},
      {"not a number", std::vector<float>(16000, nan), "en"},
      {"infinite and huge", {inf, -inf, 1e30f, -1e30f, 0.0f, 1.0f}, "en"},
      {"unknown language", std::vector<float>(16000, 0.0f), "xx"},
      {"language with NUL", std::vector<float>(16000, 0.0f), std::string("en\0de", 5)},
      {"prompt far past the context", std::vector<float>(16000, 0.0f), "en", std::string(5000, 'x') + std::string("\0y", 2)},
  };
  for (const auto& c : cases) {
    auto result = engine_->transcribe_audio_scored(c.audio, c.language, c.prompt);
    SUCCEED() << c.name << ": " << (result ? result->text : result.error());
  }
  EXPECT_TRUE(engine_->transcribe_audio(*speech_, "en", std::nullopt)) << "still working afterwards";
}

// Every way audio reaches whisper.cpp, with no samples, one, 99 ms and 100 ms: below the 100 ms
// minimum the answer is empty text without a recognition (with no samples whisper.cpp ran its
// encoder over a state it never filled, a crash under a used heap), from 100 ms up whisper.cpp's
// own answer (no text from this model).
TEST_F(RealWhisper, AudioBelowTheMinimumIsEmptyTextOnEveryPath) {
  using namespace app_lib::whisper_engine;
  app_lib::test_support::CommandHarness h;
  const fs::path models = h.data_dir() / "models";
  fs::create_directories(models);
  std::error_code linked;
  fs::create_hard_link(dir_->path() / "ggml-tiny.bin", models / "ggml-tiny.bin", linked);
  if (linked) fs::copy_file(dir_->path() / "ggml-tiny.bin", models / "ggml-tiny.bin");
  {
    commands::engine_slot(h.app()).set(nullptr);
  }
  commands::models_dir(h.app()).set(models);
  ASSERT_EQ(h.call("whisper_init"), nlohmann::json(nullptr));
  ASSERT_TRUE(h.call("whisper_get_available_models"));
  ASSERT_TRUE(h.call("whisper_load_model", {{"modelName", "tiny"}}));
  engine_->discover_models();
  ASSERT_TRUE(engine_->load_model("tiny"));

  const auto speech = [](std::size_t n) {
    std::vector<float> audio(speech_->begin(), speech_->begin() + std::min(n, speech_->size()));
    audio.resize(n, 0.0f);
    return audio;
  };
  const std::pair<const char*, std::size_t> cases[] = {{"no samples", 0}, {"one sample", 1}, {"99 ms", 1'584}, {"100 ms", 1'600}};
  for (const auto& [name, samples] : cases) {
    SCOPED_TRACE(name);
    for (const auto& language : {std::optional<std::string>("en"), std::optional<std::string>()}) {
      auto text = engine_->transcribe_audio(speech(samples), language, std::nullopt);
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, "");
      auto scored = engine_->transcribe_audio_scored(speech(samples), language, std::string("Brisel"));
      ASSERT_TRUE(scored) << scored.error();
      EXPECT_EQ(scored->text, "");
      EXPECT_TRUE(scored->partial);
      EXPECT_EQ(scored->confidence, std::nullopt);
      auto abortable = engine_->transcribe_audio_scored_abortable(speech(samples), language, std::nullopt,
                                                                  std::make_shared<std::atomic<bool>>(false));
      ASSERT_TRUE(abortable) << abortable.error();
      EXPECT_EQ(abortable->text, "");
    }
    EXPECT_EQ(h.call("whisper_transcribe_audio", {{"audioData", speech(samples)}, {"initialPrompt", nullptr}}, std::chrono::seconds(120)),
              nlohmann::json(""));
  }
  commands::engine_slot(h.app()).set(nullptr);
}

// A model whose header asks for a decoder context of 2^30 positions (a buffer of 1.6 TB that
// whisper.cpp would try to allocate, and end the process when it cannot): the command that makes
// a model ready before a recording answers that the file is invalid.
TEST_F(RealWhisper, ReadinessAnswersAnInvalidModelWithoutEndingTheProgram) {
  using namespace app_lib::whisper_engine;
  app_lib::test_support::CommandHarness h;
  const fs::path models = h.data_dir() / "models";
  fs::create_directories(models);
  std::string bytes;
  {
    std::ifstream in(dir_->path() / "ggml-tiny.bin", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::int32_t text_context = 1 << 30;
  std::memcpy(bytes.data() + 4 + 5 * 4, &text_context, sizeof text_context);
  std::ofstream(models / "ggml-tiny.bin", std::ios::binary) << bytes;
  {
    commands::engine_slot(h.app()).set(nullptr);
  }
  commands::models_dir(h.app()).set(models);
  ASSERT_EQ(h.call("whisper_init"), nlohmann::json(nullptr));
  EXPECT_EQ(h.call("whisper_validate_model_ready"),
            std::unexpected(nlohmann::json("Failed to load model tiny: Failed to load model tiny: Invalid model file: n_text_ctx is "
                                           "1073741824, outside 16 to 448")));
  commands::engine_slot(h.app()).set(nullptr);
}

}  // namespace whisper_cpp_integration_test
}  // namespace
