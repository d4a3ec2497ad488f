// The parts of an outcome payload computed from stored values alone: the recording length and the
// letter labels of unnamed speakers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sharing/outcome.h"

namespace brisel_core::sharing::outcome {
namespace {

// Two rules are checked without a database. A recording's length comes from its start and end
// times when both parse and the end is later, otherwise from the largest usable line end,
// otherwise it is zero. A speaker label, once given, stays with its id while new ids take the next
// free letter.
TEST(RecordingDuration, TimesFirstThenTheLastLineEnd) {
  // The largest end, 30.25, is neither first nor last and follows a missing value and a NaN, so
  // only a real search for the maximum finds it.
  const std::vector<std::optional<double>> lines = {12.0, std::nullopt, std::numeric_limits<double>::quiet_NaN(), 30.25, 7.0};
  struct Case {
    const char* name;
    std::optional<std::string> start, end;
    std::vector<std::optional<double>> ends;
    double want;
  };
  // In "other offsets", 12:00 at +02:00 is 10:00:00 UTC, so the span is 2.0019 s, cut (not
  // rounded) to whole milliseconds: 2.001.
  const Case cases[] = {
      {"both times", "2026-07-20T10:00:00.000+00:00", "2026-07-20T10:01:01.500+00:00", lines, 61.5},
      {"other offsets", "2026-07-20T12:00:00+02:00", "2026-07-20T10:00:02.0019Z", lines, 2.001},
      {"end before start", "2026-07-20T10:01:00+00:00", "2026-07-20T10:00:00+00:00", lines, 30.25},
      {"end equal to start", "2026-07-20T10:00:00+00:00", "2026-07-20T10:00:00+00:00", lines, 30.25},
      {"unparsable end", "2026-07-20T10:00:00+00:00", "soon", lines, 30.25},
      {"no end", "2026-07-20T10:00:00+00:00", std::nullopt, lines, 30.25},
      {"nothing at all", std::nullopt, std::nullopt, {}, 0.0},
      {"lines without ends", std::nullopt, std::nullopt, {std::nullopt, std::numeric_limits<double>::quiet_NaN()}, 0.0},
      {"negative line ends", std::nullopt, std::nullopt, {-4.0}, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(recording_duration(c.start, c.end, c.ends), c.want) << c.name;
}

TEST(SpeakerLetters, LettersInOrderOfFirstUseThenNumbers) {
  SpeakerLetters letters;
  EXPECT_EQ(letters.label("spk-1"), "Speaker A");
  EXPECT_EQ(letters.label(std::nullopt), "Speaker B");
  EXPECT_EQ(letters.label("spk-1"), "Speaker A");
  EXPECT_EQ(letters.label(std::nullopt), "Speaker B");
  // Ids 2 to 24 take 23 labels, C to Y, which leaves Z for "spk-25"; the next one is the 27th
  // label and shows its number.
  for (int i = 2; i < 25; ++i) letters.label("spk-" + std::to_string(i));
  EXPECT_EQ(letters.label("spk-25"), "Speaker Z");
  EXPECT_EQ(letters.label("spk-26"), "Speaker 27");
  EXPECT_EQ(letters.label("spk-27"), "Speaker 28");
  EXPECT_EQ(letters.label("spk-25"), "Speaker Z");
}

}  // namespace
}  // namespace brisel_core::sharing::outcome
