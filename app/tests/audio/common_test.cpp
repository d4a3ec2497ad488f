// The engine lifecycle lock, the transcript line rules and `transcripts.json`, and conversion of
// decoded audio for recognition.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "audio/common.h"
#include "audio/codec/decoder.h"
#include "audio/recording/recording_commands.h"
#include "fakes.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace app_lib::audio {
namespace {

using namespace std::chrono_literals;
using common::BatchEngine;

// The main thread holds the lock while two threads queue behind it, so neither can record its
// number until the first guard goes. The order of the numbers then shows the order in which the
// lock was handed on.
TEST(EngineLifecycleLock, HoldersTakeTurnsInTheOrderTheyAsked) {
  std::mutex mutex;
  std::vector<int> order;
  auto first = common::acquire_engine_lifecycle_lock();
  std::jthread second([&] {
    auto guard = common::acquire_engine_lifecycle_lock();
    // Taken after the guard, so the number is recorded while the lifecycle lock is still held. The
    // vector's order is therefore the order of the holders.
    std::lock_guard lock(mutex);
    order.push_back(2);
  });
  // Each asks only once the one before is in the queue.
  auto queued = [](std::uint64_t n) {
    (void)test_support::eventually([n] { return common::engine_lifecycle_queue_length() >= n; }, 60s, 1ms);
    // The result of the wait is dropped and the length read again, so that after a timeout the
    // assertion shows the actual count.
    return common::engine_lifecycle_queue_length();
  };
  // The length counts the holder too: one holder and one waiter make 2. Only then is the third
  // thread started, otherwise it could queue ahead of the second.
  ASSERT_EQ(queued(2), 2u);
  std::jthread third([&] {
    auto guard = common::acquire_engine_lifecycle_lock();
    std::lock_guard lock(mutex);
    order.push_back(3);
  });
  ASSERT_EQ(queued(3), 3u);
  {
    // The block gives the mutex back before the joins below. Both threads need it to record their
    // number, so joining them while holding it would never end.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());
  }
  // The guard may be released from another thread than the one that took it.
  std::jthread([guard = std::move(first)]() mutable { auto released = std::move(guard); }).join();
  // Both threads have to be finished before the vector is read, as the last check reads it without
  // the mutex.
  second.join();
  third.join();
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
}

// Puts counting unloaders in place of the real ones for as long as it lives. The Tolmar one counts
// first and throws afterwards, so a test can see both that it was called and that its exception
// stayed inside the unload.
struct Unloads {
  std::atomic<int> whisper{0}, parakeet{0}, tolmar{0};
  Unloads() {
    common::set_engine_unloader(BatchEngine::Whisper, [this](shell::AppHandle&) { ++whisper; });
    common::set_engine_unloader(BatchEngine::Parakeet, [this](shell::AppHandle&) { ++parakeet; });
    common::set_engine_unloader(BatchEngine::Tolmar, [this](shell::AppHandle&) {
      ++tolmar;
      throw std::runtime_error("the Tolmar model could not be released");
    });
  }
  ~Unloads() {
    // The registered functions hold a pointer to this object and the registry outlives it. Empty
    // functions replace them so that a later unload can't reach a destroyed counter.
    for (auto e : {BatchEngine::Whisper, BatchEngine::Parakeet, BatchEngine::Tolmar}) common::set_engine_unloader(e, {});
  }
};

TEST(EngineLifecycleLock, BatchUnloadsOnlyItsEngineAndNeverDuringARecording) {
  test_support::CommandHarness h([](ipc::CommandTable&) {});
  auto& app = h.app();
  Unloads unloads;
  recording_commands::running_flags(app).recording = true;
  common::unload_engine_after_batch(app, BatchEngine::Whisper);
  EXPECT_EQ(unloads.whisper, 0);  // the recording keeps its engine
  // The unload refused above isn't made up for later: the final Whisper count contains only the
  // calls made after this point.
  recording_commands::running_flags(app).recording = false;

  common::unload_engine_after_batch(app, common::batch_engine_for_provider("parakeet"));
  common::unload_engine_after_batch(app, common::batch_engine_for_provider("tolmar"));  // its failure leaves no trace
  common::unload_engine_after_batch(app, common::batch_engine_for_provider("localWhisper"));
  common::unload_engine_after_batch(app, common::batch_engine_for_provider(std::nullopt));
  EXPECT_EQ(unloads.parakeet, 1);
  EXPECT_EQ(unloads.tolmar, 1);
  // One from "localWhisper" and one from the missing provider, which also maps to Whisper. The
  // call made during the recording added nothing.
  EXPECT_EQ(unloads.whisper, 2);

  common::set_engine_unloader(BatchEngine::Whisper, {});
  common::unload_engine_after_batch(app, BatchEngine::Whisper);  // no engine was made: nothing happens
}

// A start that arrives while a batch unloads waits for the unload to finish.
TEST(EngineLifecycleLock, AStartWaitsForARunningUnload) {
  test_support::CommandHarness h([](ipc::CommandTable&) {});
  std::atomic<bool> unloading{false}, unloaded{false};
  // The unloader refers to this test's local flags, so it has to be unregistered before they go
  // out of scope.
  common::set_engine_unloader(BatchEngine::Parakeet, [&](shell::AppHandle&) {
    unloading = true;
    std::this_thread::sleep_for(50ms);  // an unload that takes a while: the start must wait it out
    unloaded = true;
  });
  std::jthread batch([&h] { common::unload_engine_after_batch(h.app(), BatchEngine::Parakeet); });
  // Waits until the unloader is running, when the batch thread already holds the lifecycle lock.
  // Without this the main thread could get the lock first and find nothing unloaded.
  EXPECT_TRUE(test_support::eventually([&] { return unloading.load(); }, 30s, 1ms)) << "the unload never began";
  auto start = common::acquire_engine_lifecycle_lock();
  EXPECT_TRUE(unloaded);
  common::set_engine_unloader(BatchEngine::Parakeet, {});
}

TEST(TranscriptSegments, PiecesBecomeTrimmedTimedLines) {
  // Pieces carry milliseconds and lines carry seconds: 1500 to 4000 becomes 1.5 to 4.0 with a
  // duration of 2.5. The second text begins with a three-byte em space, which trimming only ASCII
  // white space would leave in place.
  const std::vector<common::RecognisedPiece> pieces = {{"  hello  ", 1500, 4000}, {"\xe2\x80\x83world\n", 4000, 4250}};
  const auto lines = common::create_transcript_segments(pieces);
  ASSERT_EQ(lines.size(), 2u);
  // The prefix is followed by a random (version 4) UUID: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  const std::regex id("transcript-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The fraction may be absent or have 3, 6 or 9 digits, and UTC must be written as +00:00, not as
  // Z.
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  EXPECT_TRUE(std::regex_match(lines[0].id, id)) << lines[0].id;
  EXPECT_NE(lines[0].id, lines[1].id);
  EXPECT_TRUE(std::regex_match(lines[0].timestamp, time)) << lines[0].timestamp;
  EXPECT_EQ(lines[0].text, "hello");
  EXPECT_EQ(lines[1].text, "world");  // any Unicode white space goes
  EXPECT_EQ(lines[0].audio_start_time, 1.5);
  EXPECT_EQ(lines[0].audio_end_time, 4.0);
  EXPECT_EQ(lines[0].duration, 2.5);
  EXPECT_FALSE(lines[0].confidence || lines[0].uncertain_word || lines[0].uncertain_start || lines[0].uncertain_end);
}

TEST(TranscriptsJson, WritesTheFileInKeyOrderWithNullsForMissingTimes) {
  brisel_core::test_support::ScratchDir dir;
  auto lines = common::create_transcript_segments(std::vector<common::RecognisedPiece>{{"a", 0, 500}, {"b", 500, 1000}, {"c", 1000, 1250}});
  lines[0].audio_start_time.reset();
  // JSON has no way to write NaN, so it must come out as null, like the time that is missing
  // altogether.
  lines[1].duration = std::numeric_limits<double>::quiet_NaN();
  lines[2].confidence = 0.5f;  // not written
  ASSERT_TRUE(common::write_transcripts_json(dir.path(), lines));
  std::ifstream in(dir.path() / "transcripts.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An ordered parse keeps the keys as they stand in the file. The plain json type sorts them,
  // which would hide a wrong order.
  const auto file = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : file.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"last_updated", "segments", "total_segments", "version"}));
  EXPECT_EQ(file["total_segments"], 3);
  EXPECT_EQ(file["version"], "1.0");
  // Checked on the raw text, because parsing loses the layout: two spaces per level, and the first
  // line's end of 500 ms written as 0.5.
  EXPECT_TRUE(text.find("\n  \"segments\": [\n    {\n      \"audio_end_time\": 0.5,") != std::string::npos) << text;
  const auto& third = file["segments"][2];
  keys.clear();
  for (const auto& [key, value] : third.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_end_time", "audio_start_time", "duration", "id", "sequence_id", "text", "timestamp"}));
  // The sequence number is the line's index from 0, so the third line has 2.
  EXPECT_EQ(third["sequence_id"], 2);
  EXPECT_EQ(third["audio_end_time"], 1.25);
  EXPECT_TRUE(file["segments"][0]["audio_start_time"].is_null());
  EXPECT_TRUE(file["segments"][1]["duration"].is_null());

  // The second write goes to the same folder and must replace the earlier file. No lines give an
  // empty array, not null.
  ASSERT_TRUE(common::write_transcripts_json(dir.path(), {}));
  std::ifstream again(dir.path() / "transcripts.json");
  const auto empty = nlohmann::json::parse(again);
  EXPECT_EQ(empty["segments"], nlohmann::json::array());
  EXPECT_EQ(empty["total_segments"], 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary file left
}

TEST(MeSegments, UtterancesBecomeUnassignedSpans) {
  // At 16 kHz, 16000 samples last one second, so a start of 250 ms gives a span from 0.25 s to
  // 1.25 s.
  const auto spans = common::me_segments_from_vad({test::speech(16000, 250.0), test::speech(800, 3000.0)});
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_FLOAT_EQ(spans[0].start, 0.25f);
  EXPECT_FLOAT_EQ(spans[0].end, 1.25f);
  EXPECT_EQ(spans[0].cluster, -1);
  EXPECT_FLOAT_EQ(spans[1].start, 3.0f);
}

// --- Splitting long utterances ---

// The pieces cover every sample once, in order, with times linear in the sample index.
void expect_exact_cover(const vad::SpeechSegment& whole, const std::vector<vad::SpeechSegment>& pieces) {
  std::vector<float> joined;
  // Taken from the segment's own times and not from a fixed rate; for 16 kHz audio it is 0.0625
  // ms. The segment must have at least one sample.
  const double ms_per_sample = (whole.end_ms - whole.start_ms) / static_cast<double>(whole.samples.size());
  for (const auto& p : pieces) {
    // Before the insert, the joined length is the index of this piece's first sample; after it,
    // the index just past its last. A gap or an overlap between pieces would shift one of the two
    // times.
    EXPECT_NEAR(p.start_ms, whole.start_ms + static_cast<double>(joined.size()) * ms_per_sample, 1e-6);
    joined.insert(joined.end(), p.samples.begin(), p.samples.end());
    EXPECT_NEAR(p.end_ms, whole.start_ms + static_cast<double>(joined.size()) * ms_per_sample, 1e-6);
    EXPECT_FLOAT_EQ(p.confidence, whole.confidence);
  }
  EXPECT_EQ(joined, whole.samples);
  // The last end must match exactly, with no rounding left over from the per-sample arithmetic.
  EXPECT_EQ(pieces.back().end_ms, whole.end_ms);
}

TEST(SplitAtSilence, CutsAtTheQuietestPointNearTheLimit) {
  const auto segment = [](std::vector<float> samples) {
    const double start = 1000.0;
    const double end = start + static_cast<double>(samples.size()) / 16.0;
    return vad::SpeechSegment{std::move(samples), start, end, 0.9f};
  };
  // A voice-like tone with a 200 ms pause 1.5 s before the 25 s limit.
  auto paused = test::sine(220, 16000, 700'000, 0.3);
  std::fill(paused.begin() + 374'000, paused.begin() + 377'200, 0.0f);

  struct Case {
    const char* name;
    std::vector<float> samples;
    // Positions in the whole segment, not lengths of pieces.
    std::vector<std::size_t> cuts;
  };
  // The limit is 25 s at 16 kHz, 400,000 samples. Each further cut is measured from the one
  // before: silence gives 352,800 and then 705,600, and the 294,400 samples left are under the
  // limit, so cutting stops. The paused tone needs one cut, as 700,000 less 374,880 leaves
  // 325,120.
  const std::vector<Case> cases = {
      {"exactly the limit stays whole", std::vector<float>(400'000, 0.3f), {}},
      {"one sample over: silence cut at the first quiet window", std::vector<float>(400'001, 0.0f), {352'800}},
      {"a long silence: each first window is already the quietest", std::vector<float>(1'000'000, 0.0f), {352'800, 705'600}},
      {"steady loud sound: 1 s after the first window's centre", std::vector<float>(1'000'000, 0.5f), {368'800, 737'600}},
      {"a real pause is found (its first silent window)", paused, {374'880}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = segment(c.samples);
    const auto pieces = common::split_segment_at_silence(whole, common::kMaxRecognitionSamples);
    // One piece more than there are cuts. The assertion also keeps the indexing below within
    // range.
    ASSERT_EQ(pieces.size(), c.cuts.size() + 1);
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.cuts.size(); ++i) {
      at += pieces[i].samples.size();
      EXPECT_EQ(at, c.cuts[i]);
    }
    expect_exact_cover(whole, pieces);
  }
}

// --- Scored lines ---

TEST(ScoredTranscriptSegments, LinesTakeTheirConfidenceByStart) {
  using brisel_core::whisper::confidence::LineConfidence;
  const std::vector<common::RecognisedPiece> pieces = {
      {"  we ship on friday ", 1234.5, 3000},  // key 1235; the word's offsets are on the trimmed text
      {"budget review", 1234.4, 5000},         // key 1234
      {"not scored", 6000, 7000},
      {"odd numbers", 8000, 9000},
      {"Grüße aus Århus", -2.5, 0},             // key -3
  };
  // Entries are found by the rounded start of a piece: 1234.5 finds 1235 and 1234.4 finds 1234, so
  // two starts a tenth of a millisecond apart still get different scores. The piece at 6000 has no
  // entry.
  const common::ConfidenceTable table = {
      {1235, LineConfidence{0.31f, "friday", 11, 17}},
      {1234, LineConfidence{1.7f, "review", 0, 6}},  // the word is not at those offsets
      {8000, LineConfidence{std::numeric_limits<float>::quiet_NaN(), std::nullopt, std::nullopt, std::nullopt}},
      {-3, LineConfidence{-0.2f, "Århus", 10, 15}},
  };
  const auto lines = common::create_scored_transcript_segments(pieces, table);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].text, "we ship on friday");
  EXPECT_EQ(lines[0].confidence, 0.31f);
  EXPECT_EQ(lines[0].uncertain_word, "friday");
  // Counted after trimming: "friday" takes characters 11 to 17 of the trimmed text, while in the
  // raw piece two leading spaces would put it at 13.
  EXPECT_EQ(lines[0].uncertain_start, 11u);
  EXPECT_EQ(lines[0].uncertain_end, 17u);
  // A score above 1 is clamped to 1. Characters 0 to 6 are "budget", not "review", so the word and
  // both offsets are dropped together while the score stays.
  EXPECT_EQ(lines[1].confidence, 1.0f);
  EXPECT_FALSE(lines[1].uncertain_word || lines[1].uncertain_start || lines[1].uncertain_end);
  EXPECT_FALSE(lines[2].confidence);
  EXPECT_FALSE(lines[3].confidence);  // not a number: none
  EXPECT_EQ(lines[4].confidence, 0.0f);
  // Offsets count characters, not UTF-8 bytes. "Århus" starts at character 10, but at byte 12,
  // because ü and ß take two bytes each.
  EXPECT_EQ(lines[4].uncertain_word, "Århus");

  EXPECT_FALSE(common::create_scored_transcript_segments(pieces, {})[0].confidence);
}

TEST(ScoredTranscriptSegments, KeysRoundHalfAwayFromZeroAndSaturate) {
  EXPECT_EQ(common::confidence_key(1234.5), 1235);
  EXPECT_EQ(common::confidence_key(1234.4), 1234);
  EXPECT_EQ(common::confidence_key(-1234.5), -1235);
  EXPECT_EQ(common::confidence_key(std::numeric_limits<double>::quiet_NaN()), 0);
  // Converting a double outside the range of the integer type is undefined in C++, so the key has
  // to be limited before the cast.
  EXPECT_EQ(common::confidence_key(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(common::confidence_key(-std::numeric_limits<double>::infinity()), std::numeric_limits<std::int64_t>::min());
}

TEST(ToWhisperFormat, MonoCleanedWithoutConversionAt16k) {
  // Three stereo frames: (0.5 + 0.1) / 2 = 0.3, (4 + 2) / 2 = 3, and one with a NaN. The NaN must
  // not enter the peak, or scaling by it would spoil the good samples as well.
  decoder::DecodedAudio audio{{0.5f, 0.1f, 4.0f, 2.0f, NAN, 0.0f}, 16000, 2};
  int calls = 0;
  auto out = audio.to_whisper_format_with_progress([&](std::uint32_t, const std::string&) { ++calls; });
  ASSERT_TRUE(out);
  // Means 0.3, 3.0, NaN; the peak 3.0 scales everything by 1/3, NaN becomes 0.
  ASSERT_EQ(out->size(), 3u);
  EXPECT_FLOAT_EQ((*out)[0], 0.1f);
  EXPECT_FLOAT_EQ((*out)[1], 1.0f);
  EXPECT_EQ((*out)[2], 0.0f);
  EXPECT_EQ(calls, 0);
}

TEST(ToWhisperFormat, ShortFilesAreConvertedInOnePass) {
  decoder::DecodedAudio audio{test::sine(440, 44100, 44100), 44100, 1};
  auto out = audio.to_whisper_format_with_progress();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 16000u);
  const decoder::DecodedAudio nothing{{}, 48000, 1};
  // No samples is a success with an empty result, not an error.
  EXPECT_TRUE(nothing.to_whisper_format_with_progress()->empty());
  auto refused = decoder::DecodedAudio{{0.1f, 0.2f}, 0, 1}.to_whisper_format_with_progress();
  ASSERT_FALSE(refused);  // never the input at its own rate, passed off as 16 kHz
  EXPECT_TRUE(refused.error().starts_with("Failed to convert audio to 16000 Hz: "));
}

// A stand-in for the per-piece conversion that records the pieces: the join and the progress are
// what is checked here; the conversion itself is covered by the resampler's tests.
struct PieceRecorder {
  // Guards the list, since the converter may be called from several threads at once.
  std::mutex mutex;
  std::vector<std::pair<std::size_t, float>> pieces;  // length and first sample
  // The index in the whole input of the first sample of the piece that is to fail; a negative
  // value means none does.
  int fail_on_first_sample_index = -1;

  decoder::PieceConverter converter() {
    return [this](std::span<const float> samples, std::uint32_t from, std::uint32_t to) -> std::expected<std::vector<float>, std::string> {
      {
        std::lock_guard lock(mutex);
        pieces.emplace_back(samples.size(), samples.front());
      }
      // The exact float comparison holds because the input is built with the same product of index
      // and factor.
      if (fail_on_first_sample_index >= 0 && samples.front() == static_cast<float>(fail_on_first_sample_index) * 5e-8f) {
        return std::unexpected(std::string("scripted failure"));
      }
      std::vector<float> out;
      // Picks samples by integer arithmetic: from 48000 to 16000 it takes every third, so
      // 2,884,800 samples give 961,600.
      for (std::size_t i = 0; i * from < samples.size() * to; ++i) out.push_back(samples[i * from / to]);
      return out;
    };
  }
};

std::vector<float> numbered(std::size_t count) {
  std::vector<float> out(count);
  // The value tells the position, which is how the recorder recognises a piece by its first
  // sample. The longest input here, 18,000,000 samples, stays just below 0.9.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(i) * 5e-8f;  // below 1, so nothing is rescaled
  return out;
}

TEST(ToWhisperFormat, LongFilesGoInOverlappingPiecesWithProgress) {
  PieceRecorder recorder;
  decoder::DecodedAudio audio{numbered(15'000'000), 48000, 1};
  std::vector<std::pair<std::uint32_t, std::string>> progress;
  auto out = decoder::to_whisper_format(audio, [&](std::uint32_t p, const std::string& m) { progress.emplace_back(p, m); }, recorder.converter());
  ASSERT_TRUE(out);
  // Pieces may be recorded in any order. First samples grow with the position, so sorting by them
  // restores the order of the input.
  std::sort(recorder.pieces.begin(), recorder.pieces.end(), [](auto& a, auto& b) { return a.second < b.second; });
  ASSERT_EQ(recorder.pieces.size(), 6u);
  for (std::size_t k = 0; k < 5; ++k) {
    // Pieces start 2,880,000 samples (60 s) apart and run 4,800 (100 ms) into the next one.
    EXPECT_EQ(recorder.pieces[k].first, 2'884'800u);
    EXPECT_EQ(recorder.pieces[k].second, static_cast<float>(k * 2'880'000) * 5e-8f);
  }
  // The last piece is what remains after five steps: 15,000,000 less 14,400,000.
  EXPECT_EQ(recorder.pieces[5].first, 600'000u);
  // 1,600 output samples of each overlap are cross-faded away: the result is as long as the input.
  EXPECT_EQ(out->size(), 5'000'000u);
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {
      {16, "Resampling audio: 16.666666666666664%"}, {33, "Resampling audio: 33.33333333333333%"},
      {50, "Resampling audio: 50%"},                 {66, "Resampling audio: 66.66666666666666%"},
      {83, "Resampling audio: 83.33333333333334%"},  {100, "Resampling audio: 100%"}};
  // The number passed on is cut down, not rounded (66.67 gives 66), while the message keeps the
  // full value. Reports must arrive in rising order, however the conversions finish.
  EXPECT_EQ(progress, expected);
}

TEST(ToWhisperFormat, AFailedPieceFallsBackToOnePass) {
  PieceRecorder recorder;
  // The failure is tied to the sample at 5,760,000, where the third piece starts. A single pass
  // over the whole input starts at sample 0 and so would not set it off.
  recorder.fail_on_first_sample_index = 2 * 2'880'000;  // the third of seven pieces
  decoder::DecodedAudio audio{numbered(18'000'000), 48000, 1};
  int calls = 0;
  auto out = decoder::to_whisper_format(audio, [&](std::uint32_t, const std::string&) { ++calls; }, recorder.converter());
  ASSERT_TRUE(out);
  EXPECT_EQ(recorder.pieces.size(), 7u);
  EXPECT_EQ(calls, 2);  // the two pieces joined before the failure
  // A third of the 18,000,000 input samples: the fallback yields the full length, with nothing
  // left over from the two pieces already joined.
  EXPECT_EQ(out->size(), 6'000'000u);
}

}  // namespace
}  // namespace app_lib::audio
