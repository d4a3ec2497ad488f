// Self-consistent Whisper models whose header fields lie outside what the published models use,
// each field scaled and each bit-flipped in turn, every one loaded and then asked for its first
// recognition through the real whisper.cpp back end in a child of its own. A model whisper.cpp
// cannot run must be refused by the check (or fail with an error); no load and no first
// recognition may end in a signal.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>

#include "support/child_answer.h"
#include "support/scratch_dir.h"
#include "support/synthetic_whisper_model.h"
#include "whisper_engine/whisper_backend.h"

namespace {
namespace model_header_fuzz_test {

namespace fs = std::filesystem;
using namespace app_lib::whisper_engine::whisper_engine;
using brisel_core::test_support::ScratchDir;
using brisel_core::test_support::WhisperShape;

// Loads the model and runs one recognition of a second of a tone, in a child. "recognized",
// "refused: <why>" or "failed: <why>"; a child that did not exit answers how it ended.
std::string first_recognition_in_child(const fs::path& path) {
  return app_lib::test_support::answer_in_child([&]() -> std::string {
    auto loaded = whisper_cpp_backend()->load(path.string(), ContextSettings{});
    if (!loaded) return "refused: " + loaded.error();
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * double(i) / 16000));
    auto recognized = (*loaded)->recognize(RecognitionSettings{.n_threads = 1, .language = "en"}, tone, true);
    return recognized ? "recognized" : "failed: " + recognized.error();
  });
}

// A narrow model that still decodes as the published ones do: the full audio and text contexts.
WhisperShape base_shape() {
  WhisperShape shape;
  shape.n_audio_state = shape.n_text_state = 64;
  shape.n_audio_head = shape.n_text_head = 2;
  shape.n_audio_layer = shape.n_text_layer = 1;
  shape.ends_at_once = true;
  return shape;
}

struct Field {
  const char* name;
  std::int32_t WhisperShape::*member;
};
constexpr Field kFields[] = {{"n_vocab", &WhisperShape::n_vocab},           {"n_audio_ctx", &WhisperShape::n_audio_ctx},
                             {"n_audio_state", &WhisperShape::n_audio_state}, {"n_audio_head", &WhisperShape::n_audio_head},
                             {"n_audio_layer", &WhisperShape::n_audio_layer}, {"n_text_ctx", &WhisperShape::n_text_ctx},
                             {"n_text_head", &WhisperShape::n_text_head},   {"n_text_layer", &WhisperShape::n_text_layer},
                             {"n_mels", &WhisperShape::n_mels}};

TEST(WhisperModelHeaders, NoScaledOrFlippedFieldEndsALoadOrTheFirstRecognition) {
  ScratchDir dir;
  struct Case {
    std::string what;
    WhisperShape shape;
  };
  std::vector<Case> cases;
  auto add = [&](const Field& field, std::int32_t value, WhisperShape shape, const char* base_name) {
    shape.*field.member = value;
    // The writer keeps the two widths equal, as whisper.cpp's table needs.
    if (field.member == &WhisperShape::n_audio_state) shape.n_text_state = value;
    cases.push_back({std::string(base_name) + " " + field.name + " = " + std::to_string(value), shape});
  };
  for (const auto& field : kFields) {
    const std::int32_t base = base_shape().*field.member;
    // Scaled down to nothing and up past every published model, and two single-bit flips.
    for (std::int32_t value : {1, 3, base / 2, base * 2, base ^ 1, base ^ (1 << 9)}) {
      // A vocabulary below the special tokens' ids cannot be written at all.
      if (value <= 0 || value == base || (field.member == &WhisperShape::n_vocab && value < 51864)) continue;
      add(field, value, base_shape(), "English");
    }
  }
  // The text context at the edge of the start sequence, for each kind of vocabulary.
  WhisperShape multilingual = base_shape();
  multilingual.n_vocab = 51865;
  for (std::int32_t value : {2, 4, 15, 16}) add(kFields[5], value, base_shape(), "English");
  for (std::int32_t value : {1, 2, 3, 4, 16}) add(kFields[5], value, multilingual, "multilingual");
  int recognized = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path path = dir.path() / ("case-" + std::to_string(i) + ".bin");
    ASSERT_TRUE(brisel_core::test_support::write_synthetic_whisper_model(path, c.shape));
    const std::string answer = first_recognition_in_child(path);
    fs::remove(path);
    EXPECT_TRUE(answer == "recognized" || answer.starts_with("refused: Invalid model file: ") || answer.starts_with("failed: ")) << answer;
    if (answer == "recognized") ++recognized;
  }
  // The changes whisper.cpp runs as it should (more layers, a head count that divides the width)
  // still load and recognise.
  EXPECT_GT(recognized, 0);
  EXPECT_EQ(first_recognition_in_child([&] {
              const fs::path path = dir.path() / "base.bin";
              EXPECT_TRUE(brisel_core::test_support::write_synthetic_whisper_model(path, base_shape()));
              return path;
            }()),
            "recognized");
}

}  // namespace model_header_fuzz_test
}  // namespace
