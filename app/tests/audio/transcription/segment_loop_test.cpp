// The segment loop of stored-audio transcription against a recording engine: what each engine
// call receives, the progress of every segment, which segments yield lines, and how a failure or
// a cancel ends the loop.
#include "audio/transcription/segment_loop.h"

#include <gtest/gtest.h>

namespace app_lib::audio::segment_loop {
namespace {

using brisel_core::whisper::confidence::LineConfidence;
using vad::SpeechSegment;

SpeechSegment segment(std::size_t samples, double start_ms) {
  // A soft tone so the splitter finds no silence to prefer; times linear at 16 kHz.
  SpeechSegment s;
  s.samples.assign(samples, 0.1f);
  s.start_ms = start_ms;
  // 16 samples make one millisecond, so 16'000 samples starting at 2'000 ms end at 3'000 ms.
  s.end_ms = start_ms + static_cast<double>(samples) / 16.0;
  return s;
}

// Records every call and answers from a script (default: "line N" scored 0.5).
struct RecordingEngine {
  std::vector<std::size_t> calls;  // sample counts
  std::function<std::expected<EngineText, std::string>(std::size_t call)> script;

  // The returned function points back to this object, which must therefore outlive the run that
  // uses it.
  Transcriber transcriber() {
    return [this](std::vector<float> samples) -> std::expected<EngineText, std::string> {
      // Recorded before the script answers, so a call that fails is counted as well.
      calls.push_back(samples.size());
      if (script) return script(calls.size() - 1);
      return EngineText{"line " + std::to_string(calls.size()), LineConfidence{0.5f}};
    };
  }
};

// Collects what the loop reports. The callback in the options writes into this object, so it must
// stay in place until the run is over.
struct Progress {
  std::vector<std::uint32_t> percentages;
  std::vector<std::string> messages;
  Options options(std::uint32_t base, std::uint32_t span) {
    Options o;
    o.base = base;
    o.span = span;
    o.progress = [this](std::uint32_t p, const std::string& m) {
      percentages.push_back(p);
      messages.push_back(m);
    };
    return o;
  }
};

// 400'000 samples, 25 seconds, still go to the engine in one call; one sample more forces a split.
TEST(SegmentLoop, SplitsOnlySegmentsLongerThanTheEngineTakes) {
  for (const std::size_t length : {std::size_t{400'000}, std::size_t{400'001}}) {
    RecordingEngine engine;
    Progress progress;
    auto lines = run(std::vector{segment(length, 0)}, progress.options(30, 50), engine.transcriber());
    ASSERT_TRUE(lines) << lines.error();
    if (length == 400'000) {
      EXPECT_EQ(engine.calls, std::vector<std::size_t>{400'000});
    } else {
      // Where the splitter cuts is left open. What must hold is that no piece exceeds the limit
      // and that the pieces add up to the original, with no sample lost or sent twice.
      ASSERT_GE(engine.calls.size(), 2u);
      std::size_t total = 0;
      for (const auto n : engine.calls) {
        EXPECT_LE(n, 400'000u);
        total += n;
      }
      EXPECT_EQ(total, 400'001u);
    }
  }
}

// The shortest segment sent is 1'600 samples, 100 ms. One sample less skips the engine and yields
// no line, but still takes its place in the progress and in the total.
TEST(SegmentLoop, ReportsEverySegmentButSendsNoneTooShort) {
  RecordingEngine engine;
  Progress progress;
  auto lines = run(std::vector{segment(1'599, 0), segment(1'600, 500)}, progress.options(30, 50), engine.transcriber());
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(engine.calls, std::vector<std::size_t>{1'600});
  ASSERT_EQ(lines->lines.size(), 1u);
  EXPECT_EQ(lines->lines[0].start_ms, 500);
  // Two segments over a span of 50 from 30: 30 + 50 * 0 / 2 = 30, then 30 + 50 * 1 / 2 = 55.
  EXPECT_EQ(progress.percentages, (std::vector<std::uint32_t>{30, 55}));
  EXPECT_EQ(progress.messages[0], "Transcribing segment 1 of 2 (0.1s)...");
}

// Each percentage is base + span * index / count with the fraction dropped, reported before the
// segment is transcribed. For 25 and 55 over four segments that is 25, 38.75, 52.5 and 66.25, seen
// as 25, 38, 52 and 66. The end of the span, 80 in both cases, is not reported by the loop.
TEST(SegmentLoop, PercentagesOfTheImportAndTheRetranscription) {
  struct Case {
    std::uint32_t base, span;
    std::size_t n;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      {30, 50, 4, {30, 42, 55, 67}},
      {25, 55, 4, {25, 38, 52, 66}},
      {30, 50, 1, {30}},
      {25, 55, 1, {25}},
  };
  for (const auto& c : cases) {
    std::vector<SpeechSegment> segments;
    for (std::size_t i = 0; i < c.n; ++i) segments.push_back(segment(16'000, 2'000.0 * static_cast<double>(i)));
    RecordingEngine engine;
    Progress progress;
    ASSERT_TRUE(run(segments, progress.options(c.base, c.span), engine.transcriber()));
    EXPECT_EQ(progress.percentages, c.expected) << c.base << "+" << c.span << " over " << c.n;
  }
}

// The segment number in the error counts from 0, unlike the progress message: the third of four
// segments fails and is named "segment 2". The two lines already made are not returned, and the
// fourth segment never reaches the engine.
TEST(SegmentLoop, AFailureNamesTheSegmentAndDropsTheLines) {
  RecordingEngine engine;
  engine.script = [](std::size_t call) -> std::expected<EngineText, std::string> {
    if (call == 2) return std::unexpected(std::string("decoder state lost"));
    return EngineText{"fine", std::nullopt};
  };
  Options options;
  options.engine_label = "Parakeet";
  auto lines = run(std::vector{segment(16'000, 0), segment(16'000, 2'000), segment(16'000, 4'000), segment(16'000, 6'000)}, options,
                   engine.transcriber());
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error(), "Parakeet transcription failed on segment 2: decoder state lost");
  EXPECT_EQ(engine.calls.size(), 3u);
}

// Scores are kept by the start time in whole milliseconds, so two lines that round to the same
// millisecond share one entry and the later score, 0.3, replaces 0.9. Both lines stay, and the
// spaces around " first " are not trimmed.
TEST(SegmentLoop, KeepsTextsAsGivenAndTheLaterScoreOfOneMillisecond) {
  RecordingEngine engine;
  engine.script = [](std::size_t call) -> std::expected<EngineText, std::string> {
    switch (call) {
      case 0: return EngineText{" first ", LineConfidence{0.9f}};
      case 1: return EngineText{" \t\n", LineConfidence{0.1f}};  // white space only: no line
      default: return EngineText{"third", LineConfidence{0.3f}};
    }
  };
  // 999.6 and 1000.4 both round to 1000 ms.
  auto lines = run(std::vector{segment(16'000, 999.6), segment(16'000, 3'000), segment(16'000, 1'000.4)}, Options{}, engine.transcriber());
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_EQ(lines->lines.size(), 2u);
  EXPECT_EQ(lines->lines[0].text, " first ");
  EXPECT_EQ(lines->lines[1].text, "third");
  // A single entry also shows that the white-space segment at 3'000 ms left no score behind.
  ASSERT_EQ(lines->confidences.size(), 1u);
  EXPECT_FLOAT_EQ(lines->confidences.at(1000).confidence, 0.3f);
}

// The check runs once ahead of each segment: the first passes and one segment is transcribed, the
// second stops the loop before another engine call. The caller's text comes back as it is, without
// an engine label or segment number.
TEST(SegmentLoop, ACancelBeforeASegmentEndsTheLoopWithTheCallersText) {
  RecordingEngine engine;
  int checks = 0;
  Options options;
  options.check_cancel = [&]() -> std::expected<void, std::string> {
    if (++checks == 2) return std::unexpected(std::string("Import cancelled"));
    return {};
  };
  auto lines = run(std::vector{segment(16'000, 0), segment(16'000, 2'000)}, options, engine.transcriber());
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error(), "Import cancelled");
  EXPECT_EQ(engine.calls.size(), 1u);
}

}  // namespace
}  // namespace app_lib::audio::segment_loop
