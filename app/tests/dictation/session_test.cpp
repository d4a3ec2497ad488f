// One dictation session on a fed microphone, a scripted detector and a scripted engine: what the
// periodic passes and the stop transcribe, the events they send, and how failures end.

#include "dictation/session.h"

#include <future>

#include "audio/transcription/transcription_fixture.h"
#include "database/manager.h"
#include "database/repositories/dictionary.h"
#include "dictation_fixture.h"
#include "parakeet_engine/parakeet_engine.h"
#include "support/log_capture.h"
#include "whisper_engine/commands.h"

namespace {

using namespace std::chrono_literals;
using app_lib::dictation::session::DictationSession;
using app_lib::test_support::DictationFixture;
using app_lib::test_support::DictationRig;
using app_lib::test_support::LogCapture;
using app_lib::test_support::speech;
using nlohmann::json;

using Session = DictationFixture;

// Moves the session out of the caller's pointer, which is null afterwards, so a test can stop each
// session only once.
std::expected<std::string, std::string> stop(std::unique_ptr<DictationSession>& session, DictationRig& f) {
  return DictationSession::stop(std::move(session), f.h.app());
}

TEST_F(Session, UnderThreeSecondsStopAloneDetectsAndTranscribes) {
  // A plan entry is the total of samples handed over at which the detector reports a segment,
  // while at_flush holds what it reports when told to end open speech.
  plan.push_back({3 * kChunk, speech(1600, 0)});
  at_flush.push_back(speech(1600, 400));
  // One text for each engine call in order. Both are trimmed and joined with a single space, so "
  // hello" and "world " give "hello world".
  engine->texts = {" hello", "world "};
  install();
  auto session = DictationSession::start(h.app()).value();
  for (int i = 0; i < 5; ++i) feed();
  EXPECT_EQ(stop(session, *this), "hello world");
  EXPECT_EQ(detector_log->calls, std::vector<std::size_t>{5 * kChunk}) << "one hand-over, by stop";
  EXPECT_EQ(detector_log->flushes, 1);
  // Each event carries all the text so far, not just the new segment.
  EXPECT_EQ(payloads("dictation-partial-text"), (std::vector<json>{"hello", "hello world"}));
}

TEST_F(Session, SilenceAndBlankTextsGiveNothing) {
  LogCapture logs;
  at_flush.push_back(speech(1600, 0));
  at_flush.push_back(speech(0, 200));  // no samples: never transcribed
  // U+3000 is the ideographic space. The text is blank once trimmed, so it is neither gathered nor
  // sent.
  engine->texts = {" \u3000\n"};
  install();
  auto session = DictationSession::start(h.app()).value();
  feed(0.0f);
  feed(0.0f);
  EXPECT_EQ(stop(session, *this), "");
  // Two segments but one call: the one without samples never reaches the engine.
  EXPECT_EQ(engine->calls(), 1u);
  EXPECT_EQ(count("dictation-partial-text"), 0u);
  EXPECT_EQ(logs.count("Dictation: no speech detected"), 1u);
  // Silence still sends a level event, with zeros, so the level does not depend on speech being
  // found.
  EXPECT_EQ(payloads("dictation-audio-level").front(), json({{"rms", 0.0}, {"peak", 0.0}}));
}

TEST_F(Session, PassesTranscribeWhileSpeakingWithoutCuttingOpenSpeech) {
  plan.push_back({10 * kChunk, speech(1600, 0)});
  // The total counts from the start of the session: 10 chunks before the first pass and 25 after
  // it make 35.
  plan.push_back({35 * kChunk, speech(1600, 2000)});  // still open at the first pass
  engine->texts = {"hello", "world"};
  install();
  auto session = DictationSession::start(h.app()).value();
  for (int i = 0; i < 10; ++i) feed();
  run_pass_at(3000ms);
  EXPECT_EQ(payloads("dictation-partial-text"), std::vector<json>{"hello"});
  for (int i = 0; i < 25; ++i) feed();
  run_pass_at(6000ms);
  EXPECT_EQ(detector_log->flushes, 0) << "a pass never ends open speech";
  EXPECT_EQ(payloads("dictation-partial-text"), (std::vector<json>{"hello", "hello world"}));
  EXPECT_EQ(stop(session, *this), "hello world");
  // Only the two passes are listed. The stop had no new audio left, so it handed nothing over and
  // got its text from what the passes gathered.
  EXPECT_EQ(detector_log->calls, (std::vector<std::size_t>{10 * kChunk, 25 * kChunk})) << "no audio is handed over twice";
}

TEST_F(Session, AFailingEngineCheckFailsOnlyAStopWithTrailingSpeech) {
  // Each round builds its own rig, so plans, logs and engine calls of one round cannot reach the
  // other.
  for (bool trailing : {false, true}) {
    SCOPED_TRACE(trailing ? "trailing speech" : "no trailing speech");
    DictationRig f;
    LogCapture logs;
    // The pass finds this segment and then fails on the model check. It is not brought up again at
    // the stop: without trailing speech the stop succeeds with an empty text.
    f.plan.push_back({kChunk, speech(1600, 0)});
    if (trailing) f.at_flush.push_back(speech(1600, 500));
    const std::string no_model = "No Whisper models are available. Please download a model to enable transcription.";
    f.model_check = std::unexpected(no_model);
    f.install();
    auto session = DictationSession::start(f.h.app()).value();
    f.feed();
    f.run_pass_at(3000ms);
    EXPECT_EQ(logs.count("Dictation: periodic chunk processing failed: No Whisper models are available. Please download a model to enable "
                         "transcription."),
              1u);
    auto text = stop(session, f);
    if (trailing) {
      EXPECT_EQ(text, std::unexpected(no_model));
    } else {
      EXPECT_EQ(text, "");
    }
    // The model check comes before the engine, so a failing one means no call at all.
    EXPECT_EQ(f.engine->calls(), 0u);
  }
}

TEST_F(Session, AFailingTailKeepsTheTextGatheredBefore) {
  for (bool gathered : {true, false}) {
    SCOPED_TRACE(gathered ? "a pass gave text" : "nothing gathered");
    DictationRig f;
    LogCapture logs;
    if (gathered) f.plan.push_back({kChunk, speech(1600, 0)});
    // Both are tail segments, given by the flush at the stop; the engine fails on the first.
    f.at_flush.push_back(speech(1600, 3500));
    f.at_flush.push_back(speech(1600, 4500));
    f.engine->texts = {"kept"};
    // Calls count from 0. With a pass, call 0 is the pass and call 1 the first tail segment;
    // without one, the first tail segment is call 0.
    f.engine->failing_call = gathered ? 1 : 0;
    f.install();
    auto session = DictationSession::start(f.h.app()).value();
    f.feed();
    f.run_pass_at(3000ms);
    auto text = stop(session, f);
    // The same failure ends in two ways: with text in hand the stop succeeds and only logs it,
    // with none the error is all there is to return.
    if (gathered) {
      EXPECT_EQ(text, "kept");
      EXPECT_EQ(logs.count_starting("Dictation: transcribing the tail failed, keeping the text gathered before it: engine failed"), 1u);
    } else {
      EXPECT_EQ(text, std::unexpected(std::string("engine failed")));
    }
    EXPECT_EQ(f.engine->calls(), gathered ? 2u : 1u) << "the segment after the failure is dropped";
  }
}

TEST_F(Session, AStopDuringAPassWaitsForItsText) {
  plan.push_back({kChunk, speech(1600, 0)});
  engine->texts = {"from the pass"};
  // The first engine call blocks until release, which keeps the pass open while the stop is asked
  // for.
  engine->hold_call = 0;
  install();
  auto session = DictationSession::start(h.app()).value();
  feed();
  // The session must already be waiting on the clock, or the advance could go by before it waits
  // for the pass.
  ASSERT_TRUE(clock->await_waiters(1));
  // Feeding has moved the clock already, so only the rest up to 3000 ms is added.
  clock->advance(3000ms - elapsed());
  // Without this the stop could come before the pass has begun, and the test would show nothing
  // about waiting.
  ASSERT_TRUE(engine->await_holding());
  // The stop blocks until the pass is done, so it needs a thread of its own while this one
  // releases the engine.
  auto stopped = std::async(std::launch::async, [&] { return stop(session, *this); });
  // Real time, not the test clock. A stop that does not wait would be ready here; a slow machine
  // can only hide that, not fail the test.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  engine->release();
  EXPECT_EQ(stopped.get(), "from the pass");
}

TEST_F(Session, LevelsComeAtOnceThenAtMostEvery100ms) {
  install();
  auto session = DictationSession::start(h.app()).value();
  std::vector<float> loud(kChunk, 0.0f);
  // A negative sample, so the peak has to be taken from the absolute value.
  loud[7] = -0.5f;
  // Delivered directly and not through feed, which would move the clock too.
  ASSERT_EQ(host->deliver_floats("mic", loud), 1);
  ASSERT_TRUE(wait_count("dictation-audio-level", 1));
  ASSERT_EQ(host->deliver_floats("mic", loud), 1);  // same instant: no event
  clock->advance(99ms);
  ASSERT_EQ(host->deliver_floats("mic", loud), 1);  // 99 ms later: none either
  feed(0.0f);                                        // past 100 ms: the next one
  // Four chunks went in and two events came out: the first at once and the one past 100 ms.
  EXPECT_EQ(count("dictation-audio-level"), 2u);
  // Over the first chunk alone: one click in 4,800 samples (the microphone's filter smears it a little).
  const auto first = payloads("dictation-audio-level").front();
  // Read from the event instead of assumed to be 0.5, since the filter changes it.
  const float peak = first["peak"].get<float>();
  EXPECT_GT(peak, 0.0f);
  // One sample of height p among N gives an rms of p / sqrt(N). For p = 0.5 and N = 4,800 that is
  // about 0.0072. The 1 % leaves room for the smear.
  EXPECT_NEAR(first["rms"].get<float>(), peak / std::sqrt(float(kChunk)), peak / std::sqrt(float(kChunk)) * 0.01);
  EXPECT_EQ(stop(session, *this), "");
}

TEST_F(Session, StartFailuresLeaveNothingCapturing) {
  struct Case {
    const char* name;
    std::function<void(DictationRig&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"no default input", [](DictationRig& f) { f.host->default_input.reset(); }, "No default input device found"},
      {"host down", [](DictationRig& f) { f.host->devices_error = "Connection refused"; }, "Connection refused"},
      {"stream refused", [](DictationRig& f) { f.host->build_error = "Access denied"; }, "Access denied"},
      {"detector", [](DictationRig& f) { f.detector_error = "Failed to create VAD session: no model"; }, "Failed to create VAD session: no model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationRig f;
    c.arrange(f);
    f.install();
    auto started = DictationSession::start(f.h.app());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    // A start may have opened a stream before it failed. It may still be listed, but must not be
    // playing.
    for (const auto& s : f.host->open_streams()) EXPECT_FALSE(s.playing);
  }
}

TEST_F(Session, ThePromptComesFromTheVocabularyOnceTheDatabaseIsOpen) {
  // Two segments at the flush of each session, hence two prompts per session in the list below.
  at_flush.push_back(speech(1600, 0));
  at_flush.push_back(speech(1600, 500));
  install();
  auto first = DictationSession::start(h.app()).value();
  feed();
  ASSERT_TRUE(stop(first, *this));

  auto db = h.open_database();
  ASSERT_TRUE(db);
  ASSERT_TRUE(brisel_core::database::repositories::dictionary::DictionaryRepository::create_term(*db->pool(), "Brisel"));
  // The same installation as before: the vocabulary is looked up for the new session, not kept
  // from the first.
  auto second = DictationSession::start(h.app()).value();
  feed();
  ASSERT_TRUE(stop(second, *this));
  EXPECT_EQ(engine->prompts, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "Brisel", "Brisel"}));
}

TEST_F(Session, ThePromptFitsTheWindowOfTheLoadedWhisperModel) {
  at_flush.push_back(speech(1600, 0));
  auto db = h.open_database();
  ASSERT_TRUE(db);
  {
    // The connection goes back to the pool at the end of this block, before the session needs the
    // database.
    auto conn = db->pool()->acquire();
    ASSERT_TRUE(conn);
    // The frequencies 9, 5 and 1 set the order in which the terms are tried.
    ASSERT_TRUE((*conn)->execute_script(
        "INSERT INTO dictionary (id, term, source, frequency, first_seen, last_seen) VALUES "
        "('1', 'Brisel', 'manual', 9, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),"
        "('2', 'Quarterly planning review', 'manual', 5, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),"
        "('3', 'Zara', 'manual', 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"));
  }
  // The application's Whisper engine, with a model whose prompt holds 20 tokens of a byte each.
  namespace whisper_commands = app_lib::whisper_engine::commands;
  auto script = std::make_shared<app_lib::test_support::Script>();
  // "Brisel" takes 6 bytes. With ", " and the 25 bytes of the second term it would be 33, over the
  // 20, so that term is left out. "Brisel, Zara" is 12 and fits: a term that is too long is
  // skipped and does not end the list.
  script->prompt_tokens = 20;
  auto whisper = app_lib::test_support::scripted_whisper(h.data_dir() / "models", script);
  // This engine only supplies the size of the window. The segment itself goes to the scripted
  // engine, whose prompts are checked below.
  whisper_commands::engine_slot(h.app()).set(whisper);
  install();
  auto session = DictationSession::start(h.app()).value();
  feed();
  auto text = stop(session, *this);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(engine->prompts, (std::vector<std::optional<std::string>>{"Brisel, Zara"}));
}

TEST(DictationEngines, ParakeetLosesThePromptWithAWarningAndProvidersNeverSeeIt) {
  namespace engine = app_lib::audio::transcription::engine;
  using app_lib::dictation::session::transcribe_with_engine;
  // The folder holds no model, so both calls end in an error. The warning is logged all the same,
  // which places it before the engine's own check.
  auto folder = app_lib::test_support::scratch_folder("dictation-parakeet");
  auto parakeet = app_lib::parakeet_engine::parakeet_engine::ParakeetEngine::new_with_models_dir(folder).value();
  engine::TranscriptionEngine with_parakeet{parakeet};
  LogCapture logs;
  const std::string warning =
      "Dictation: Parakeet engine has no initial_prompt/hotword support - shared dictionary vocabulary will not influence this transcription";
  EXPECT_EQ(transcribe_with_engine(with_parakeet, std::vector<float>(1600, 0.1f), "auto", "Brisel"),
            std::unexpected(std::string("No Parakeet model loaded. Please load a model first.")));
  EXPECT_EQ(transcribe_with_engine(with_parakeet, std::vector<float>(1600, 0.1f), "auto", ""), std::unexpected(std::string("No Parakeet model loaded. Please load a model first.")));
  EXPECT_EQ(logs.count(warning), 1u) << "only a non-empty prompt is worth the warning";

  namespace provider = app_lib::audio::transcription::provider;
  auto fake = std::make_shared<app_lib::test_support::FakeProvider>([](std::size_t) -> std::expected<provider::ProviderTranscript, provider::TranscriptionError> {
    return std::unexpected(provider::TranscriptionError::engine_failed("busy"));
  });
  engine::TranscriptionEngine with_provider{std::shared_ptr<provider::TranscriptionProvider>(fake)};
  // The provider's typed error reaches the caller as its display text.
  EXPECT_EQ(transcribe_with_engine(with_provider, std::vector<float>(1600, 0.1f), "da", "Brisel"),
            std::unexpected(provider::TranscriptionError::engine_failed("busy").display()));
}

}  // namespace
