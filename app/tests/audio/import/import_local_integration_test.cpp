// An imported recording transcribed on the device: the real decoder and speech detector on
// espeak-ng's speech and on silence, a scripted Parakeet engine in the slot.
#include "audio/import/import_local.h"

#include <gtest/gtest.h>

#include <fstream>

#include "audio/import/import.h"
#include "support/command_harness.h"
#include "support/scratch_dir.h"
#include "support/scripted_parakeet.h"
#include "support/spoken_audio.h"

namespace app_lib::audio::import {
namespace {

namespace fs = std::filesystem;
namespace pe = parakeet_engine::parakeet_engine;
using test_support::ScriptedParakeet;

// Builds a 44-byte WAV header for 16-bit mono PCM at 16 kHz, then the samples as zeros. 32'000
// samples make 64,000 data bytes, a RIFF size of 64,036 (the header less its first 8 bytes, plus
// the data) and 2 s of sound.
void write_silent_wav(const fs::path& file, std::uint32_t samples) {
  // Appends the n lowest bytes of v, lowest byte first, as RIFF wants them: 16000 (0x3e80) in 4
  // bytes becomes 80 3e 00 00.
  auto le = [](std::string& out, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string out = "RIFF";
  le(out, 36 + samples * 2, 4);
  out += "WAVEfmt ";
  // These fields depend on each other: 32000 bytes a second is 16000 frames of 2 bytes, and a
  // frame is one 16-bit sample. A change of rate or width has to reach all of them and the samples
  // * 2 sizes.
  le(out, 16, 4), le(out, 1, 2), le(out, 1, 2), le(out, 16000, 4), le(out, 32000, 4), le(out, 2, 2), le(out, 16, 2);
  out += "data";
  le(out, samples * 2, 4);
  out.append(samples * 2, '\0');
  std::ofstream(file, std::ios::binary) << out;
}

class LocalTranscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the slot empty, a test that needs an engine has to put one in itself.
    pe::engine_slot(h_.app()).set(nullptr);
    folder_ = dir_.path() / "Meeting";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // Runs even when an assertion ended the test early, so a raised cancel flag is lowered either
    // way.
    import_slot(h_.app()).cancelled = false;
  }
  // The stage and percentage where each run of "import-progress" of one stage begins (the decoder's
  // own reports follow the first), and the other events by name.
  std::vector<std::string> trail() {
    std::vector<std::string> out;
    std::string stage;
    for (const auto& e : h_.events()) {
      if (e.name == "import-progress") {
        if (e.payload["stage"] == stage) continue;
        stage = e.payload["stage"];
        out.push_back(e.payload["stage"].get<std::string>() + " " + std::to_string(e.payload["progress_percentage"].get<int>()));
      } else {
        out.push_back(e.name);
        // Another event ends the run, so progress of the same stage after it gets an entry of its
        // own.
        stage.clear();
      }
    }
    return out;
  }

  test_support::CommandHarness h_;
  brisel_core::test_support::ScratchDir dir_;
  fs::path folder_;
};

TEST_F(LocalTranscriptionTest, SilenceWarnsAndTouchesNoEngine) {
  const fs::path audio = folder_ / "audio.wav";
  write_silent_wav(audio, 32'000);
  // The Parakeet slot is empty: preparing it would fail the import.
  auto result = transcribe_locally(std::nullopt, std::nullopt, h_.app(), audio, folder_, common::BatchEngine::Parakeet);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->lines.empty());
  EXPECT_TRUE(result->confidences.empty());
  EXPECT_NEAR(result->duration_seconds, 2.0, 1e-6);
  EXPECT_EQ(trail(), (std::vector<std::string>{"decoding 15", "resampling 20", "vad 25", "import-warning", "transcribing 30"}));
  const auto warning = h_.wait_for_event("import-warning");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->payload["warning"], "No speech detected in audio file");
  EXPECT_EQ(warning->payload["details"],
            "The file was imported successfully, but VAD did not detect any speech. The meeting was created but contains no transcripts.");
}

TEST_F(LocalTranscriptionTest, SpeechGoesThroughTheEngineWithItsScores) {
  const fs::path audio = folder_ / "audio.wav";
  auto spoken = brisel_core::test_support::espeak_to_wav("The quarterly numbers look good. Let us ship the release on Friday.", audio);
  ASSERT_TRUE(spoken) << spoken.error();
  auto engine = std::make_shared<ScriptedParakeet>();
  engine->confidence = brisel_core::whisper::confidence::LineConfidence{0.75f};
  pe::engine_slot(h_.app()).set(engine);

  auto result = transcribe_locally(std::nullopt, "parakeet-test", h_.app(), audio, folder_, common::BatchEngine::Parakeet);
  ASSERT_TRUE(result) << result.error();
  ASSERT_FALSE(result->lines.empty());
  EXPECT_EQ(engine->loads, std::vector<std::string>{"parakeet-test"});
  // The engine is scripted: the speech decides how many segments there are, not what the lines
  // say. Each call gives one line, so lines, scores and calls agree in number.
  EXPECT_EQ(result->lines.size(), engine->calls.size());
  EXPECT_EQ(result->confidences.size(), result->lines.size());
  EXPECT_EQ(result->lines[0].text, "hej");
  EXPECT_EQ(trail(), (std::vector<std::string>{"decoding 15", "resampling 20", "vad 25", "transcribing 30"}));
  std::vector<std::string> messages;
  for (const auto& e : h_.events()) {
    // A payload object without a stage gives an empty string here and is passed over.
    if (e.payload.value("stage", "") == "transcribing") messages.push_back(e.payload["message"]);
  }
  // One message for loading the engine, then one for each segment handed to it.
  ASSERT_EQ(messages.size(), 1 + engine->calls.size());
  EXPECT_EQ(messages[0], "Loading transcription engine...");
  EXPECT_TRUE(messages[1].starts_with("Transcribing segment 1 of ")) << messages[1];
}

TEST_F(LocalTranscriptionTest, ACancelRemovesTheMeetingFolder) {
  const fs::path audio = folder_ / "audio.wav";
  write_silent_wav(audio, 16'000);
  import_slot(h_.app()).cancelled = true;
  // The test sets up no Whisper engine: the cancel is noticed after resampling and before speech
  // detection, so none is needed.
  auto result = transcribe_locally(std::nullopt, std::nullopt, h_.app(), audio, folder_, common::BatchEngine::Whisper);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Import cancelled");
  // The folder passed in goes as a whole, with the audio.wav that was in it.
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(trail(), (std::vector<std::string>{"decoding 15", "resampling 20"}));
}

}  // namespace
}  // namespace app_lib::audio::import
