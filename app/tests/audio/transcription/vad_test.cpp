// The voice-activity processor over scripted speech probabilities (one per 30 ms frame), and the
// batch pass over stored audio with its progress and cancel checks.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "audio/transcription/vad.h"
#include "audio/fakes.h"
#include "shell/app_handle.h"
#include "shell/runtime.h"
#include "support/log_capture.h"

namespace app_lib::audio {
namespace {

namespace silero = brisel_core::engines::silero_vad;
using vad::ContinuousVadProcessor;
using vad::SpeechSegment;

// Samples in one 30 ms frame at 16 kHz. The tests count in frames: they script one probability per
// frame, feed audio through process_audio and flush, and compare the segments with times worked
// out from the frame numbers, frame n starting at n * 30 ms.
constexpr std::size_t kFrame = 480;

// What the scripted classifier was given, kept by the test.
struct Heard {
  // Holds the frames that got an answer; a frame scripted to fail is not added.
  std::vector<std::vector<float>> frames;
};

// Answers each frame with the next scripted probability (0 once the script is used up) and fails
// the frame numbers listed.
class ScriptedProbabilities : public silero::FrameClassifier {
 public:
  // The log is shared because the classifier itself disappears into the session, while the test
  // still has to read what was heard.
  ScriptedProbabilities(std::vector<float> script, std::shared_ptr<Heard> heard, std::vector<std::size_t> failing = {})
      : script_(std::move(script)), heard_(std::move(heard)), failing_(std::move(failing)) {}

  std::expected<float, std::string> speech_probability(std::span<const float> frame) override {
    // Counted before the failure check, so a failing frame uses up its place in the script and
    // later frames keep their numbers.
    const std::size_t n = next_++;
    if (std::find(failing_.begin(), failing_.end(), n) != failing_.end()) return std::unexpected(std::string("model exploded"));
    heard_->frames.emplace_back(frame.begin(), frame.end());
    return n < script_.size() ? script_[n] : 0.0f;
  }

 private:
  std::vector<float> script_;
  std::shared_ptr<Heard> heard_;
  std::vector<std::size_t> failing_;
  std::size_t next_ = 0;
};

// A script of runs: {probability, frames}.
std::vector<float> script(std::initializer_list<std::pair<float, std::size_t>> runs) {
  // {{0.1f, 2}, {0.9f, 1}} becomes 0.1, 0.1, 0.9.
  std::vector<float> out;
  for (const auto& [p, count] : runs) out.insert(out.end(), count, p);
  return out;
}

// A processor over a real DetectorSession in which only the model is replaced. The processor owns
// the session and the session owns the classifier, so `heard` is the test's one way to see the
// frames.
struct Scripted {
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  std::unique_ptr<ContinuousVadProcessor> processor;

  Scripted(std::vector<float> probabilities, std::uint32_t redemption_ms = 500, std::uint32_t input_rate = 16000,
           std::vector<std::size_t> failing = {}) {
    // Apart from the redemption time the detector keeps its default settings, and the expected
    // times in these tests depend on them.
    silero::DetectorSettings settings;
    settings.redemption_ms = redemption_ms;
    auto session = std::make_unique<silero::DetectorSession>(
        std::make_unique<ScriptedProbabilities>(std::move(probabilities), heard, std::move(failing)), settings);
    processor = std::make_unique<ContinuousVadProcessor>(input_rate, std::move(session));
  }
};

// Sample i holds i / 2^20, so any stretch of segment audio tells where it came from.
std::vector<float> level_ramp(std::size_t count, std::size_t offset = 0) {
  // A float holds whole numbers exactly up to 2^24 and dividing by a power of two loses nothing,
  // so samples can be compared with EXPECT_EQ.
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(i + offset) / 1048576.0f;
  return out;
}

// Feeds the input in one call, then flushes, and returns both sets of segments in order. A failure
// is noted with EXPECT and the run goes on, since ASSERT cannot be used in a function that returns
// a value.
std::vector<SpeechSegment> run_detector(Scripted& s, std::span<const float> input) {
  std::vector<SpeechSegment> out;
  auto segments = s.processor->process_audio(input);
  EXPECT_TRUE(segments) << segments.error();
  if (segments) out = std::move(*segments);
  auto rest = s.processor->flush();
  EXPECT_TRUE(rest) << rest.error();
  if (rest) out.insert(out.end(), std::make_move_iterator(rest->begin()), std::make_move_iterator(rest->end()));
  return out;
}

TEST(VadProcessor, HandsTheDetectorWholeFramesAndFlushPadsTheRest) {
  Scripted s({});
  // One sample short of a frame, so nothing may reach the model before the flush.
  const auto input = level_ramp(479);
  auto segments = s.processor->process_audio(input);
  ASSERT_TRUE(segments);
  EXPECT_TRUE(segments->empty());
  EXPECT_TRUE(s.heard->frames.empty());

  ASSERT_TRUE(s.processor->flush());
  ASSERT_EQ(s.heard->frames.size(), 1u);
  ASSERT_EQ(s.heard->frames[0].size(), kFrame);
  EXPECT_TRUE(std::equal(input.begin(), input.end(), s.heard->frames[0].begin()));
  // The ramp ends at index 478; index 479 is the zero that flush added.
  EXPECT_EQ(s.heard->frames[0].back(), 0.0f);

  // Pieces of any length make the same frames, in order.
  Scripted pieces({});
  const auto long_input = level_ramp(5 * kFrame + 100);
  std::size_t at = 0;
  // The pieces add up to 2500 samples, five frames and 100 over. They leave a frame unfinished,
  // complete one and carry 221 samples on, and finish three at once.
  for (const std::size_t n : {1u, 700u, 480u, 3u, 1316u}) {
    ASSERT_TRUE(pieces.processor->process_audio(std::span<const float>(long_input).subspan(at, n)));
    at += n;
  }
  ASSERT_EQ(at, long_input.size());
  // The last 100 samples stay waiting, because this processor is not flushed.
  ASSERT_EQ(pieces.heard->frames.size(), 5u);
  for (std::size_t f = 0; f < 5; ++f) {
    EXPECT_TRUE(std::equal(pieces.heard->frames[f].begin(), pieces.heard->frames[f].end(), long_input.begin() + f * kFrame)) << f;
  }
}

TEST(VadProcessor, OtherRatesAreBroughtTo16kHzCallByCall) {
  // floor(n / 3) samples at 48 kHz; no state carried from one call to the next.
  EXPECT_EQ(vad::to_vad_rate(std::vector<float>(1440, 0.5f), 48000).size(), 480u);
  EXPECT_EQ(vad::to_vad_rate(std::vector<float>(1441, 0.5f), 48000).size(), 480u);
  // 441 samples at 44.1 kHz are 10 ms, which is 160 samples at 16 kHz.
  EXPECT_EQ(vad::to_vad_rate(std::vector<float>(441, 0.5f), 44100).size(), 160u);

  // The 5-sample average takes only the neighbours that exist: an impulse at the start weighs a
  // third, in the middle a fifth.
  std::vector<float> impulse(12, 0.0f);
  impulse[0] = 1.0f;
  impulse[6] = 1.0f;
  // Twelve samples at steps of 1.5 give eight. Output 0 averages inputs 0 to 2, and output 4 sits
  // on input 6 with all five neighbours.
  const auto at16k = vad::to_vad_rate(impulse, 24000);  // every 1.5 samples
  ASSERT_EQ(at16k.size(), 8u);
  EXPECT_FLOAT_EQ(at16k[0], 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(at16k[4], 0.2f);                          // position 6
  // Smoothing comes before interpolation: position 1 averages four samples (0.25), position 2
  // averages five (0.2), and the point between them is 0.225.
  EXPECT_FLOAT_EQ(at16k[1], 0.5f * (0.25f + 0.2f));         // halfway between positions 1 and 2

  // 1441 samples at 48 kHz shrink to 480, exactly one frame, so the model is called without a
  // flush. A constant level passes through smoothing and interpolation unchanged.
  Scripted s({}, 500, 48000);
  ASSERT_TRUE(s.processor->process_audio(std::vector<float>(1441, 0.25f)));
  ASSERT_EQ(s.heard->frames.size(), 1u);
  EXPECT_FLOAT_EQ(s.heard->frames[0][200], 0.25f);
}

// Speech covers frames 20 to 59, that is 600 to 1800 ms. Padding widens it to 300 and 2200 ms, and
// the 30 silent frames (900 ms) are enough for the detector to end it without the flush.
TEST(VadProcessor, AnUtteranceCarriesItsPaddedAudio) {
  // Silence, 40 frames of speech from frame 20 (600 ms), then silence past the 500 ms redemption.
  Scripted s(script({{0.1f, 20}, {0.9f, 40}, {0.1f, 30}}));
  const auto input = level_ramp(90 * kFrame);
  const auto segments = run_detector(s, input);
  ASSERT_EQ(segments.size(), 1u);
  const auto& seg = segments[0];
  EXPECT_DOUBLE_EQ(seg.start_ms, 300.0);          // 300 ms before the first speech frame
  EXPECT_DOUBLE_EQ(seg.end_ms, 60 * 30.0 + 400);  // 400 ms after the silence began
  // 0.9 marks an utterance ended by its own silence; one cut off by flush carries 0.8.
  EXPECT_FLOAT_EQ(seg.confidence, 0.9f);
  ASSERT_EQ(seg.samples.size(), (2200u - 300u) * 16u);
  // The first and last samples show that the audio is the stretch [4800, 35200) of the input, not
  // just a run of the right length.
  EXPECT_EQ(seg.samples.front(), input[300 * 16]);
  EXPECT_EQ(seg.samples.back(), input[2200 * 16 - 1]);
}

// The detector rule, case by case. Redemption 500 ms unless said.
struct RuleCase {
  const char* name;
  std::vector<float> probabilities;
  // Kept apart from the script because the input may end inside a frame, as in the last case.
  std::size_t input_samples;
  std::vector<std::pair<double, double>> segments;  // start and end in ms
  // One per expected segment, in the same order.
  std::vector<float> confidences;
};

// Frame counts turn into times as follows. Nine speech frames put the last one 240 ms after the
// first, too little for the 250 ms minimum; ten give 270 ms. In the dropped-candidate case the
// first stretch runs over frames 20 to 32, so it starts at 600 - 300 ms and ends at 990 + 400 ms,
// while the two bursts of four split by 0.2 never add up. The last case has 28700 samples, so its
// forced end is 1793.75 ms and not the 1800 ms of the padded frame.
TEST(VadProcessor, FollowsTheDetectorRule) {
  const std::vector<RuleCase> cases = {
      {"a 200 ms burst between silences is no utterance", script({{0.0f, 10}, {0.9f, 7}, {0.0f, 40}}), 57 * kFrame, {}, {}},
      {"speech from the first frame starts at 0, not before",
       script({{0.9f, 30}, {0.0f, 20}}), 50 * kFrame, {{0.0, 30 * 30.0 + 400}}, {0.9f}},
      {"a candidate is reported only after more than 250 ms (nine frames after the opening one)",
       script({{0.9f, 9}, {0.0f, 30}}), 39 * kFrame, {}, {}},
      {"...and ten frames are enough", script({{0.9f, 10}, {0.0f, 30}}), 40 * kFrame, {{0.0, 10 * 30.0 + 400}}, {0.9f}},
      {"a silent frame drops an unreported candidate; a doubtful one (0.35..0.5) keeps it",
       script({{0.0f, 20}, {0.9f, 3}, {0.4f, 10}, {0.0f, 30}, {0.9f, 4}, {0.2f, 1}, {0.9f, 4}, {0.0f, 30}}), 102 * kFrame,
       {{300.0, 33 * 30.0 + 400}}, {0.9f}},
      {"a doubtful frame resets the silence, so two stretches make one utterance",
       script({{0.9f, 20}, {0.1f, 16}, {0.4f, 1}, {0.1f, 16}, {0.9f, 20}, {0.1f, 20}}), 93 * kFrame, {{0.0, 73 * 30.0 + 400}}, {0.9f}},
      {"16 silent frames (480 ms) do not end it, 17 (510 ms) do",
       script({{0.9f, 20}, {0.1f, 16}, {0.9f, 10}, {0.1f, 17}}), 63 * kFrame, {{0.0, 46 * 30.0 + 400}}, {0.9f}},
      {"speech that stops 300 ms before the end is force-ended at the end of the real input",
       script({{0.0f, 20}, {0.9f, 30}, {0.0f, 10}}), 60 * kFrame - 100, {{300.0, (60.0 * kFrame - 100) / 16.0}}, {0.8f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new processor for each case, so neither frame numbers nor an open utterance carry over.
    Scripted s(c.probabilities);
    const auto segments = run_detector(s, level_ramp(c.input_samples));
    ASSERT_EQ(segments.size(), c.segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_DOUBLE_EQ(segments[i].start_ms, c.segments[i].first);
      EXPECT_DOUBLE_EQ(segments[i].end_ms, c.segments[i].second);
      EXPECT_FLOAT_EQ(segments[i].confidence, c.confidences[i]);
      // Start and end are multiples of 1/16 ms, so the length is a whole number of samples: the
      // forced case has 1493.75 ms * 16 = 23900.
      EXPECT_EQ(segments[i].samples.size(), static_cast<std::size_t>((c.segments[i].second - c.segments[i].first) * 16.0 + 0.5));
    }
  }
}

TEST(VadProcessor, FlushWithoutSpeechGivesNothingAndAForcedEndIsNotReportedTwice) {
  Scripted quiet({});
  // The seven samples over make flush classify a padded frame, which must not produce a segment
  // either.
  const auto nothing = run_detector(quiet, std::vector<float>(10 * kFrame + 7, 0.0f));
  EXPECT_TRUE(nothing.empty());

  // The pipeline flushes mid-recording and goes on: the utterance cut off by the flush must not
  // come back when the session's own silence would have ended it.
  Scripted s(script({{0.9f, 20}, {0.0f, 40}}));
  // Twenty whole frames leave nothing to pad, so the flush itself has to close the utterance that
  // is still open.
  ASSERT_TRUE(s.processor->process_audio(level_ramp(20 * kFrame)));
  auto flushed = s.processor->flush();
  ASSERT_TRUE(flushed);
  ASSERT_EQ(flushed->size(), 1u);
  EXPECT_FLOAT_EQ((*flushed)[0].confidence, 0.8f);
  // The 40 silent frames last 1200 ms, far past the redemption time, so a session that still held
  // the utterance would end it here a second time.
  auto later = s.processor->process_audio(level_ramp(40 * kFrame));
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
  auto last = s.processor->flush();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->empty());
}

TEST(VadProcessor, AModelFailureEndsTheCallAndKeepsTheState) {
  // Frame 35 fails: the utterance ended at frame 37 still comes out of the next call.
  Scripted s(script({{0.9f, 20}, {0.0f, 40}}), 500, 16000, {35});
  // Feeds frames 0 to 35, so the failure hits the last one, when the silence that began at frame
  // 20 is not yet long enough to end the utterance.
  auto first = s.processor->process_audio(level_ramp(36 * kFrame));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "VAD processing failed: model exploded");
  // The remaining frames, 36 to 59, complete that silence. The 0.9 below shows that the utterance
  // ended by itself and was not forced by the flush.
  const auto rest = run_detector(s, level_ramp(24 * kFrame));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_FLOAT_EQ(rest[0].confidence, 0.9f);
}

// A session that breaks its promise about the open utterance's audio: the frame that flush pads
// ends one utterance and opens another whose audio it does not hold.
class BrokenSession : public silero::VadSession {
 public:
  // The start time reported for the second utterance, which decides the inconsistency that flush
  // meets.
  explicit BrokenSession(double open_start_ms) : open_start_ms_(open_start_ms) {}
  std::expected<std::vector<silero::Transition>, std::string> process_frame(std::span<const float>) override {
    std::vector<silero::Transition> out;
    if (frame_ == 0) out.push_back(silero::SpeechStart{0.0});
    if (frame_ == 20) {
      // The first utterance is sound: 600 ms with its 9600 samples. It comes from the same frame
      // as the broken start, so both reach flush together.
      out.push_back(silero::SpeechEnd{0.0, 600.0, std::vector<float>(9600, 0.5f)});
      out.push_back(silero::SpeechStart{open_start_ms_});
    }
    ++frame_;
    return out;
  }
  // Always 100 samples, whatever start was reported. The span points into a member and is valid
  // only while the session lives.
  std::span<const float> open_speech_audio() const override { return std::span<const float>(few_); }
  void reset_speech() override {}

 private:
  double open_start_ms_;
  std::size_t frame_ = 0;
  std::vector<float> few_ = std::vector<float>(100, 0.5f);
};

TEST(VadProcessor, AFlushInconsistencyKeepsTheUtterancesAlreadyFound) {
  // Must exist before the loop: both messages are counted after it.
  test_support::LogCapture log("error");
  for (const double open_start_ms : {300.0, 60'000.0}) {  // too little audio held; an interval past the end
    SCOPED_TRACE(open_start_ms);
    ContinuousVadProcessor processor(16000, std::make_unique<BrokenSession>(open_start_ms));
    // Frames 0 to 19 are classified and 100 samples wait, so frame 20, where the session breaks,
    // is reached only through the padding in flush.
    auto during = processor.process_audio(level_ramp(20 * kFrame + 100));
    ASSERT_TRUE(during);
    ASSERT_TRUE(during->empty());
    auto flushed = processor.flush();
    // The inconsistency is logged, not returned: an error here would lose the utterance that had
    // already ended.
    ASSERT_TRUE(flushed) << flushed.error();
    ASSERT_EQ(flushed->size(), 1u);
    EXPECT_DOUBLE_EQ((*flushed)[0].end_ms, 600.0);
  }
  // 9700 samples were fed. An open start of 300 ms is sample 4800, which needs 4900 samples where
  // 100 are held; 60 s is sample 960000, past the end of the input.
  EXPECT_EQ(log.count_starting("VAD flush invariant violated: Silero active speech buffer has 100 samples, but [4800, 9700) requires 4900"),
            1u);
  EXPECT_EQ(log.count_starting("VAD flush invariant violated: active speech interval [960000, 9700) is empty or reversed"), 1u);
}

// --- Speech chunks of stored audio ---

struct Pass {
  // Shared with the scripted detector, which the pass under test owns, so the calls can still be
  // read after it is gone.
  std::shared_ptr<test::DetectorLog> log = std::make_shared<test::DetectorLog>();
  std::vector<std::pair<std::uint32_t, std::string>> reports;
  std::atomic<bool> cancel_flag{false};
  // Counts the reads, so a test can tell a flag that was not looked at from one that was ignored.
  int cancel_reads = 0;
  std::vector<std::uint32_t> redemptions;

  // Both callbacks capture `this`, so the Pass has to outlive the reporter.
  vad::VadProgressReporter reporter(std::uint32_t base) {
    return {base, [this](std::uint32_t overall, const std::string& message) { reports.emplace_back(overall, message); },
            [this] {
              ++cancel_reads;
              return cancel_flag.load();
            }};
  }
  // Each detector made gets its own copy of the script, plus one segment at 59 s that it hands out
  // on flush. The requested redemption time is noted, and the rate must be 16 kHz.
  vad::SpeechDetectorFactory factory(std::deque<test::ScriptedDetector::Planned> script = {}) {
    return [this, script](std::uint32_t rate, std::uint32_t redemption) -> std::expected<std::unique_ptr<vad::SpeechDetector>, std::string> {
      EXPECT_EQ(rate, 16000u);
      redemptions.push_back(redemption);
      return std::make_unique<test::ScriptedDetector>(log, script, std::vector<SpeechSegment>{test::speech(3200, 59'000.0)});
    };
  }
};

TEST(SpeechChunks, UpTo60SecondsGoInOneCallWithoutProgress) {
  Pass pass;
  const auto reporter = pass.reporter(20);
  pass.cancel_flag = true;  // not read on a short pass
  // 960,000 samples are exactly 60 s, the longest input that still goes in one call.
  auto segments = vad::speech_chunks(std::vector<float>(960'000, 0.0f), 2000, &reporter, pass.factory({{10, test::speech(1600, 100.0)}}));
  ASSERT_TRUE(segments) << segments.error();
  EXPECT_EQ(pass.log->calls, (std::vector<std::size_t>{960'000}));
  EXPECT_EQ(pass.log->flushes, 1);
  EXPECT_EQ(pass.redemptions, (std::vector<std::uint32_t>{2000}));
  EXPECT_TRUE(pass.reports.empty());
  EXPECT_EQ(pass.cancel_reads, 0);
  ASSERT_EQ(segments->size(), 2u);  // the one found, then the one flush gave
  EXPECT_DOUBLE_EQ((*segments)[0].start_ms, 100.0);
  EXPECT_DOUBLE_EQ((*segments)[1].start_ms, 59'000.0);
}

TEST(SpeechChunks, LongerRecordingsGoIn10SecondPiecesReportingEvery5Percent) {
  for (const std::uint32_t base : {20u, 25u}) {
    Pass pass;
    const auto reporter = pass.reporter(base);
    // One sample over the limit. The segment planned at 200,000 is first counted after the second
    // piece (320,000 samples) and the one at 500,000 after the fourth; flush adds the third.
    auto segments = vad::speech_chunks(std::vector<float>(960'001, 0.0f), 2000, &reporter,
                                       pass.factory({{200'000, test::speech(1600, 100.0)}, {500'000, test::speech(1600, 30'000.0)}}));
    ASSERT_TRUE(segments) << segments.error();
    EXPECT_EQ(pass.log->calls, (std::vector<std::size_t>{160'000, 160'000, 160'000, 160'000, 160'000, 160'000, 1}));
    EXPECT_EQ(segments->size(), 3u);
    // 16, 33, 49, 66, 83, 99 and 100 %: the last is not 5 points past 99 and goes unreported.
    const std::vector<std::pair<std::uint32_t, std::string>> want = {
        {base + 0, "Detecting speech segments... 16% (0 found)"}, {base + 1, "Detecting speech segments... 33% (1 found)"},
        {base + 2, "Detecting speech segments... 49% (1 found)"}, {base + 3, "Detecting speech segments... 66% (2 found)"},
        {base + 4, "Detecting speech segments... 83% (2 found)"}, {base + 4, "Detecting speech segments... 99% (2 found)"}};
    EXPECT_EQ(pass.reports, want);
    // Read once per report; the last piece brings no report and so no read.
    EXPECT_EQ(pass.cancel_reads, 6);
  }
}

TEST(SpeechChunks, TheCancelFlagStopsALongPassAtItsNextReport) {
  Pass pass;
  const auto reporter = pass.reporter(25);
  pass.cancel_flag = true;
  // One 160,000-sample piece is 5% of 200 s, just enough for a report. That report still goes out
  // before the flag is read, and then the pass ends without a second piece or a flush.
  auto segments = vad::speech_chunks(std::vector<float>(3'200'000, 0.0f), 2000, &reporter, pass.factory());
  ASSERT_FALSE(segments);
  EXPECT_EQ(segments.error(), "VAD processing cancelled");
  EXPECT_EQ(pass.log->calls.size(), 1u);
  EXPECT_EQ(pass.reports.size(), 1u);
  EXPECT_EQ(pass.log->flushes, 0);
}

TEST(SpeechChunks, ReportersEmitTheJobsEvents) {
  shell::Runtime runtime{1};
  shell::AppHandle app(runtime, {});
  std::vector<std::pair<std::string, nlohmann::json>> events;
  for (const char* name : {"retranscription-progress", "import-progress"}) {
    // The name is captured by value because the loop variable changes, and this one handler body
    // serves both events.
    app.events().listen(name, [&events, name](const nlohmann::json& payload) { events.emplace_back(name, payload); });
  }
  // Both reporters are made while the flag is false and must follow the later change, so they have
  // to read it through the reference. The flag must therefore outlive them.
  std::atomic<bool> cancelled{false};
  const auto again = vad::retranscription_vad_reporter(app, "meeting-1", cancelled);
  const auto import = vad::import_vad_reporter(app, cancelled);
  EXPECT_EQ(again.base_percentage, 20u);
  EXPECT_EQ(import.base_percentage, 25u);
  again.report(24, "Detecting speech segments... 99% (3 found)");
  import.report(29, "Detecting speech segments... 99% (3 found)");
  EXPECT_FALSE(again.cancelled());
  cancelled = true;
  EXPECT_TRUE(again.cancelled() && import.cancelled());

  // Checked without waiting, so the events have to be delivered before report returns.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "retranscription-progress");
  // This event carries its meeting id and percentage under both spellings; the import event has
  // only the snake_case percentage and no meeting.
  EXPECT_EQ(events[0].second, (nlohmann::json{{"meeting_id", "meeting-1"},
                                              {"meetingId", "meeting-1"},
                                              {"stage", "vad"},
                                              {"progress_percentage", 24},
                                              {"progressPercentage", 24},
                                              {"message", "Detecting speech segments... 99% (3 found)"}}));
  EXPECT_EQ(events[1].first, "import-progress");
  EXPECT_EQ(events[1].second, (nlohmann::json{{"stage", "vad"}, {"progress_percentage", 29}, {"message", "Detecting speech segments... 99% (3 found)"}}));
}

TEST(SpeechChunks, ADetectorThatCannotBeMadeFailsThePass) {
  // No reporter is passed, which is allowed. The factory's error must come out word for word,
  // without the prefix that a failing model call gets.
  auto segments = vad::speech_chunks(std::vector<float>(16000, 0.0f), 400, nullptr,
                                     [](std::uint32_t, std::uint32_t) -> std::expected<std::unique_ptr<vad::SpeechDetector>, std::string> {
                                       return std::unexpected(std::string("Failed to create VAD session: no model"));
                                     });
  ASSERT_FALSE(segments);
  EXPECT_EQ(segments.error(), "Failed to create VAD session: no model");
}

}  // namespace
}  // namespace app_lib::audio
