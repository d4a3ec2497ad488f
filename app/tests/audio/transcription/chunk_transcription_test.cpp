// One segment through each kind of engine: the rate step, the refusal of empty audio, trimming,
// and an engine failure reported as a log line, the recording's note and one event.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/transcription/chunk_transcription.h"
#include "parakeet_engine/parakeet_engine.h"
#include "record_flow/failure.h"
#include "support/command_harness.h"
#include "support/log_capture.h"
#include "support/scripted_parakeet.h"
#include "transcription_fixture.h"

namespace app_lib::audio::transcription::worker {
namespace {

namespace pe = parakeet_engine::parakeet_engine;
using engine::TranscriptionEngine;
using test_support::Script;
using test_support::ScriptedParakeet;
using test_support::segment;

// Drives transcribe_chunk_with_provider one segment at a time, over a scripted Whisper engine or a
// fake Parakeet engine, and checks both the returned transcript or error and what the call leaves
// behind in events, logs and the recording's note. The script supplies the answers and also
// records the sample count of each call, so its length shows whether the engine was reached at
// all. gtest builds a new fixture for each test, so the harness and the script start without calls
// from another test.
class ChunkTranscription : public testing::Test {
 protected:
  // Filters the harness's events again on each call, so the result covers everything sent up to
  // that point.
  std::vector<nlohmann::json> errors() {
    std::vector<nlohmann::json> out;
    for (const auto& e : h_.events())
      if (e.name == "transcription-error") out.push_back(e.payload);
    return out;
  }
  test_support::CommandHarness h_{[](ipc::CommandTable&) {}};
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

TEST_F(ChunkTranscription, RateStepEmptyAudioAndTrimming) {
  // Answers are taken by call number: the first call gets the padded "hello", the second only
  // blanks. The no-break space U+00A0 lies outside ASCII, so a trim that knows only ASCII blanks
  // would leave it in the text.
  script_->texts = {"  hello \u00A0", " \t "};
  TranscriptionEngine whisper{test_support::scripted_whisper(h_.data_dir() / "models", script_)};
  auto said = transcribe_chunk_with_provider(whisper, segment(0, 1, 1, 48000), std::nullopt, h_.app(), nullptr, false);
  ASSERT_TRUE(said);
  EXPECT_EQ(said->text, "hello");
  EXPECT_EQ(script_->seen(), std::vector<std::size_t>{16000}) << "48 kHz is brought to 16 kHz first";
  // An answer of nothing but blanks is a success with empty text, not an error.
  auto blank = transcribe_chunk_with_provider(whisper, segment(0, 1, 2), std::nullopt, h_.app(), nullptr, false);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->text, "");

  // Zero seconds give (0 * 16000 + 0.5) cut down to 0 samples.
  auto empty = transcribe_chunk_with_provider(whisper, segment(0, 0, 3), std::nullopt, h_.app(), nullptr, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "Audio too short: 0 samples (minimum 1600)");
  EXPECT_EQ(script_->seen().size(), 2u) << "no engine call for empty audio";
  // Refused audio comes back only as a return value; no error event goes out for it.
  EXPECT_TRUE(errors().empty());

  // A rate the converter refuses is a failure of the chunk, never audio passed on unconverted.
  auto rateless = segment(0, 1, 4);
  // The segment already holds 16000 samples when its rate is zeroed, so the length check cannot be
  // what refuses it.
  rateless.sample_rate = 0;
  auto no_rate = transcribe_chunk_with_provider(whisper, std::move(rateless), std::nullopt, h_.app(), nullptr, false);
  ASSERT_FALSE(no_rate);
  EXPECT_TRUE(no_rate.error().is<provider::EngineFailed>());
  EXPECT_EQ(script_->seen().size(), 2u);
}

TEST_F(ChunkTranscription, AWhisperFailureIsReportedThreeWays) {
  auto engine = test_support::scripted_whisper(h_.data_dir() / "models", script_);
  // The engine stays valid but has lost the "tiny" model it was built with, so the call fails
  // before the script is asked.
  engine->unload_model();
  test_support::LogCapture logs;
  auto failed = transcribe_chunk_with_provider(TranscriptionEngine{engine}, segment(0, 1, 7), std::nullopt, h_.app(), nullptr, false);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<provider::EngineFailed>());
  // std::get throws on another alternative, so the kind is asserted first.
  const std::string engine_text = std::get<provider::EngineFailed>(failed.error().kind).message;
  EXPECT_EQ(engine_text, "No model loaded. Please load a model first.");
  EXPECT_EQ(record_flow::failure::current(h_.app()), "The transcriber stopped with an error: " + engine_text) << "the note keeps the engine's own text";
  const auto events = errors();
  ASSERT_EQ(events.size(), 1u);
  // The event carries the error's display text, while the note above is built from the bare engine
  // message.
  EXPECT_EQ(events[0], (nlohmann::json{{"actionable", false},
                                       {"error", failed.error().display()},
                                       {"phase", "active"},
                                       {"userMessage", "Transcription failed: " + failed.error().display()}}));
  EXPECT_EQ(logs.count_starting("Whisper transcription failed for chunk 7: "), 1u);
}

TEST_F(ChunkTranscription, ParakeetDropsTheConfidenceOfAnEmptyLineAndWarnsOnceAboutPrompts) {
  auto parakeet = std::make_shared<ScriptedParakeet>();
  parakeet->current = "p";
  // The fake keeps this confidence for each call, so the text alone decides whether the result
  // carries it.
  parakeet->confidence = LineConfidence{0.5f};
  TranscriptionEngine engine{std::shared_ptr<pe::ParakeetEngine>(parakeet)};
  test_support::LogCapture logs;
  parakeet->text = "  ";
  auto empty = transcribe_chunk_with_provider(engine, segment(0, 1, 1), std::string("Brisel"), h_.app(), nullptr, false);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->confidence);
  parakeet->text = "hej";
  auto said = transcribe_chunk_with_provider(engine, segment(0, 1, 2), std::string("Brisel"), h_.app(), nullptr, false);
  ASSERT_TRUE(said);
  EXPECT_EQ(said->confidence->confidence, 0.5f);
  EXPECT_FALSE(said->partial);
  (void)transcribe_chunk_with_provider(engine, segment(0, 1, 3), std::string(""), h_.app(), nullptr, false);
  // An upper bound: a count of zero passes too, as when the warning was given before this capture
  // began.
  EXPECT_LE(logs.count("Parakeet transcription engine has no initial_prompt/hotword support - shared dictionary vocabulary will not "
                       "influence Parakeet transcriptions"),
            1u);
}

}  // namespace
}  // namespace app_lib::audio::transcription::worker
