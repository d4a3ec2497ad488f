// The coverage of a meeting from its stored facts, the classes of failure reasons, and the merge of
// lines transcribed for the uncovered rest.
#include "partial/coverage.h"
#include "partial/dedupe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "database/row_fixture.h"

namespace brisel_core::partial {

// gtest and std::vector's comparison find these two functions by argument-dependent lookup, so
// they stay in the named namespace; moved into the unnamed one below, neither would be found.
void PrintTo(const TimedText& l, std::ostream* os) { *os << "[" << l.start << "-" << l.end << " " << l.text << "]"; }
// Exact comparison of doubles is sound here: the expected times are whole numbers, and a moved
// start takes over a covered point or a previous line's end unchanged.
bool operator==(const TimedText& a, const TimedText& b) { return a.text == b.text && a.start == b.start && a.end == b.end; }

namespace {

// Compared word for word, and also listed among the resumable reasons below, so a change of
// wording in the code under test shows up in both tests.
constexpr auto kDefault = "The transcription stopped before the end of the recording.";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Seconds = std::optional<double>;
using Text = std::optional<std::string>;

TEST(Coverage, BuiltFromTheStoredFacts) {
  struct Case {
    const char* name;
    // In the argument order of build_coverage, in seconds; an empty optional means that the fact
    // was never stored.
    Seconds duration, stored, latest_line;
    Text note;
    // The later of the stored point and the latest line end, or empty when there is neither.
    Seconds covered;
    // True when the duration exceeds the covered point by more than 10 s, a missing point counting
    // as 0: 70 - 60 is still complete, 70.001 - 60 is not.
    bool partial;
    Text reason;
  };
  // The rows with 40 and 95 are mirrored to catch a fixed preference for either source: taking 40
  // would leave 60 s uncovered and turn the result partial, while 95 leaves only 5 s.
  const Case cases[] = {
      {"no lines, nothing stored, 120 s of audio", 120.0, {}, {}, {}, {}, true, kDefault},
      {"exactly 10 s past the covered point", 70.0, {}, 60.0, {}, 60.0, false, {}},
      {"10.001 s past it", 70.001, {}, 60.0, {}, 60.0, true, kDefault},
      {"the stored point beats an earlier line end", 100.0, 95.0, 40.0, {}, 95.0, false, {}},
      {"a later line end beats the stored point", 100.0, 40.0, 95.0, {}, 95.0, false, {}},
      {"the note, trimmed, is the reason", 300.0, {}, 20.0, "  The transcriber stopped with an error: x\n", 20.0, true,
       "The transcriber stopped with an error: x"},
      {"a note of blanks gives the default reason", 300.0, {}, 20.0, " \t\u3000", 20.0, true, kDefault},
      {"a note without a partial coverage is no reason", 25.0, {}, 20.0, "The transcriber stopped with an error: x", 20.0, false, {}},
      {"no duration is never partial", {}, {}, {}, "The transcriber stopped with an error: x", {}, false, {}},
      {"a duration that is not a number is never partial", kNaN, {}, 1.0, {}, 1.0, false, {}},
      {"a covered point that is not a number counts as 0", 11.0, kNaN, {}, {}, kNaN, true, kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Coverage got = build_coverage(std::string("/meetings/m"), c.duration, c.stored, c.latest_line, c.note);
    // Presence is checked apart from the value, so that "nothing covered" is not mistaken for a
    // covered point of 0.
    EXPECT_EQ(got.covered_until.has_value(), c.covered.has_value());
    // NaN equals nothing, itself included, so that row checks only presence here; its partial flag
    // shows the point counted as 0, since 11 - 0 is over 10.
    if (got.covered_until && c.covered && !std::isnan(*c.covered)) {
      EXPECT_DOUBLE_EQ(*got.covered_until, *c.covered);
    }
    EXPECT_EQ(got.partial, c.partial);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.folder_path, "/meetings/m");
  }
  EXPECT_EQ(build_coverage(std::string(" "), 100.0, {}, {}, {}).folder_path, std::nullopt);
}

TEST(Coverage, ResumableReasonsAreTheOnesThatDoNotBlameTheEngine) {
  // A missing or blank reason is resumable, and surrounding blanks are ignored. The leading count
  // may vary, as 7 and 1234 show, but a text that matches no known reason is not resumable.
  const std::pair<Text, bool> cases[] = {
      {std::nullopt, true},
      {"  ", true},
      {kDefault, true},
      {"The recording ended while the app was in the background, so transcribing waits until the app is open.", true},
      {drain_stalled_reason(), true},
      {"  " + drain_stalled_reason() + "\n", true},
      {"7 pieces of audio were still waiting to be transcribed when the recording ended.", true},
      {"1234 pieces of audio were still waiting to be transcribed when the recording ended.", true},
      {"Some of the audio was still waiting to be transcribed when the recording ended.", true},
      {"The transcriber stopped with an error: device lost", false},
      {"The transcriber could not be started: no model", false},
      {"the transcription stopped before the end of the recording.", false},  // letter case matters
      {"Something else entirely.", false},
  };
  for (const auto& [reason, resumable] : cases) EXPECT_EQ(is_resumable(reason), resumable) << reason.value_or("(none)");
}

TEST(Dedupe, NormalisedTextKeepsLettersDigitsAndSingleBlanks) {
  EXPECT_EQ(normalise("  Hello, WORLD!\t\tok?  "), "hello world ok");
  // The dash and the percent sign vanish and the blanks around them merge into one, while ½ stays
  // although it is not a decimal digit.
  EXPECT_EQ(normalise("Ærø — 42 % ½"), "ærø 42 ½");
  // A capital sigma at the end of a word becomes ς, not σ, so lowercasing has to look at the
  // neighbouring letters.
  EXPECT_EQ(normalise("ΤΕΛΟΣ..."), "τελος");
  // Text without letters or digits becomes empty, which is why the "?!" line below is dropped.
  EXPECT_EQ(normalise(" ?! … "), "");
}

TEST(Dedupe, KeepsOnlyWhatTheTranscriptLacksPastTheCoveredPoint) {
  // Times in the dedupe tests are milliseconds, unlike the seconds of the coverage tests.
  const double covered = 60'000;  // 60 s
  // Only lines ending at 57,500 or later serve as references for repeats: 59,900 is inside that
  // window, 57,400 is not.
  const std::vector<TimedText> existing = {
      {"We agreed on the budget.", 57'000, 59'900},  // ends within 2.5 s of the covered point
      {"Old line said again", 50'000, 57'400},       // ended 2.6 s before it
  };
  // "tail end" has just 200 of its 600 ms before the covered point, so the half rule alone would
  // keep it; it goes because it ends only 400 ms past that point.
  const std::vector<TimedText> appended = {
      {"tail end", 59'800, 60'400},                    // ends within 0.5 s of the covered point
      {"half covered", 59'000, 61'000},                // exactly half before it: stays, moved to 60 s
      {"mostly covered", 58'000, 61'000},              // two thirds before it
      {"we AGREED on the budget", 60'200, 62'000},     // a repeat up to case and punctuation
      {"Old line, said again!", 61'000, 63'000},       // repeats a line outside the window: kept as written
      {"overlapping", 62'500, 64'000},                 // starts at the end of the previous kept line
      {"inside", 63'200, 63'900},                      // wholly inside the previous kept line
      {"  ?!  ", 65'000, 66'000},                      // no words
      {"after", 66'000, 67'000},
      {"after", 67'000, 68'000},                       // kept lines are not references
  };
  // Input order is kept and only starts move: "overlapping" goes from 62,500 to 63,000, the end of
  // the line kept before it, and its own end stays.
  EXPECT_EQ(dedupe_appended(existing, appended, covered), (std::vector<TimedText>{{"half covered", 60'000, 61'000},
                                                                                 {"Old line, said again!", 61'000, 63'000},
                                                                                 {"overlapping", 63'000, 64'000},
                                                                                 {"after", 66'000, 67'000},
                                                                                 {"after", 67'000, 68'000}}));
  EXPECT_EQ(dedupe_appended({}, {{"from the start", 0, 1'000}}, 0), (std::vector<TimedText>{{"from the start", 0, 1'000}}));
}

class LoadCoverage : public database::row_test::RowFixture {
 protected:
  // Returns the path to store in the meeting's row. The audio file is deliberately unreadable, so
  // a duration can come only from the metadata passed in.
  std::filesystem::path folder_with(std::string_view metadata) {
    const auto folder = folder_.path() / "meeting";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "audio.mp4", std::ios::binary) << "not a container";
    std::ofstream(folder / "metadata.json", std::ios::binary) << metadata;
    return folder;
  }
  test_support::ScratchDir folder_;
};

TEST_F(LoadCoverage, ReadsTheMeetingItsLinesAndItsRecording) {
  const auto folder = folder_with(R"({"duration_seconds": 120})");
  run("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, transcription_error) VALUES "
      "('m1', 'Weekly', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00', ?, ?)",
      {folder.string(), "3 pieces of audio were still waiting to be transcribed when the recording ended."});
  // The line inserted last ends at 12 and the one starting latest has no end, so 30.5 is found
  // only by taking the largest end that is present.
  run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time) VALUES "
      "('t1', 'm1', 'a', '00:00', 0, 30.5), ('t2', 'm1', 'b', '00:31', 31, NULL), ('t3', 'm1', 'c', '00:10', 10, 12)");
  auto got = load_coverage(pool(), "m1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->covered_until, 30.5);
  EXPECT_EQ(got->audio_duration, 120.0) << "the header cannot be read, metadata.json has it";
  EXPECT_EQ(got->folder_path, folder.string());
  EXPECT_TRUE(got->partial);
  EXPECT_EQ(got->reason, "3 pieces of audio were still waiting to be transcribed when the recording ended.");

  // A rest transcription recorded that it reached the end.
  run("UPDATE meetings SET transcription_covered_until = 119.5 WHERE id = 'm1'");
  // The stored 119.5 now beats the line end of 30.5 and leaves a gap of 0.5 s. The note is still
  // in the row but is no longer reported as a reason.
  got = load_coverage(pool(), "m1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->covered_until, 119.5);
  EXPECT_FALSE(got->partial);
  EXPECT_EQ(got->reason, std::nullopt);
}

TEST_F(LoadCoverage, ABlankFolderHasNoDurationAndIsNeverPartial) {
  for (const std::string blank : {"", "  \t"}) {
    // Both rounds insert the same id, so the row of the previous round has to go first.
    run("DELETE FROM meetings");
    // The error note is stored on purpose: the empty reason below then follows from the coverage
    // not being partial, not from a missing note.
    run("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, transcription_error) VALUES "
        "('m1', 'Weekly', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00', ?, 'The transcriber stopped with an error: x')",
        {blank});
    auto got = load_coverage(pool(), "m1");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->folder_path, std::nullopt);
    EXPECT_EQ(got->audio_duration, std::nullopt);
    EXPECT_FALSE(got->partial);
    EXPECT_EQ(got->reason, std::nullopt);
  }
}

TEST_F(LoadCoverage, FailsOnlyForAMissingMeetingOrARefusedRead) {
  EXPECT_EQ(load_coverage(pool(), "nobody").error(), "Session not found");
  // Renaming a column makes the read itself fail. Asking for the same unknown meeting again shows
  // that a refused read is not passed off as a missing one.
  exec("ALTER TABLE meetings RENAME COLUMN transcription_covered_until TO covered_elsewhere");
  const auto failed = load_coverage(pool(), "nobody");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to load the transcript coverage: ")) << failed.error();
}

}  // namespace
}  // namespace brisel_core::partial
