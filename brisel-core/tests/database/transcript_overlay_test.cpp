// The transcript as shown: corrections laid over recognised lines, the certainty each line shows,
// the session page's lines, and the snippet around a search hit.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "database/repositories/transcript_confidence.h"
#include "database/repositories/transcript_edit.h"
#include "database/repositories/transcripts.h"
#include "row_fixture.h"

namespace {
namespace transcript_overlay_test {

using namespace brisel_core::database;
using namespace brisel_core::database::repositories;
using models::Transcript;
using models::TranscriptEdit;
using row_test::ok;
using transcript_confidence::LineConfidence;
using transcript_confidence::StoredConfidence;
using transcript_edit::ResolvedLine;
using transcripts::TranscriptsRepository;

// Leaving out start gives a line without a start time, which is different from one starting at 0.
Transcript line(std::string id, std::string text, std::optional<std::string> speaker, std::optional<double> start = {}) {
  Transcript t;
  t.id = std::move(id);
  t.meeting_id = "meeting-1";
  t.transcript = std::move(text);
  t.speaker_id = std::move(speaker);
  t.audio_start_time = start;
  return t;
}

// An empty text or speaker means the correction leaves that part alone. Every edit carries the
// same default time, so only its position in the list can tell which one is later.
TranscriptEdit edit(std::string line_id, std::optional<std::string> text, std::optional<std::string> speaker) {
  return TranscriptEdit{"meeting-1", std::move(line_id), std::move(text), std::move(speaker), DateTimeUtc{}};
}

TEST(TranscriptOverlay, EachLineTakesItsLatestCorrection) {
  const std::vector<Transcript> lines = {
      line("t1", "Hello", "speaker-1", 1.0), line("t2", "How are you", "speaker-1", 2.0),
      line("t3", "Fine", std::nullopt, 3.0), line("t4", "Bye", "speaker-2", 4.0)};
  // The two corrections of t1 are kept apart, with other lines' edits between them, so the later
  // one has to win by list order and not by being next to the first.
  const std::vector<TranscriptEdit> edits = {
      edit("t1", "Hallo", std::nullopt),     // overridden by the later correction of t1
      edit("t2", std::nullopt, "speaker-2"),  // speaker only
      edit("t3", std::nullopt, std::nullopt),  // changes nothing, but the line counts as edited
      edit("t9", "Ghost", "speaker-9"),       // names no line
      edit("t1", "Hello there", std::nullopt),
  };
  const auto resolved = transcript_edit::apply_edits(lines, edits);
  // The edit for t9 must not add a line. The ASSERT also stops the test here on a wrong size,
  // before the loop indexes into resolved.
  ASSERT_EQ(resolved.size(), 4u);
  struct Expected {
    const char* id;
    const char* text;
    std::optional<std::string> speaker;
    bool edited;
    double start;
  };
  const std::vector<Expected> expected = {
      {"t1", "Hello there", "speaker-1", true, 1.0},
      {"t2", "How are you", "speaker-2", true, 2.0},
      {"t3", "Fine", std::nullopt, true, 3.0},
      {"t4", "Bye", "speaker-2", false, 4.0},
  };
  // Lines keep the order of the transcript, not of the edits, so each result is compared by
  // position.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(resolved[i].id, expected[i].id);
    EXPECT_EQ(resolved[i].text, expected[i].text) << expected[i].id;
    EXPECT_EQ(resolved[i].speaker_id, expected[i].speaker) << expected[i].id;
    EXPECT_EQ(resolved[i].edited, expected[i].edited) << expected[i].id;
    EXPECT_EQ(resolved[i].audio_start_time, expected[i].start) << expected[i].id;
  }
  // Corrections alone never produce lines.
  EXPECT_TRUE(transcript_edit::apply_edits({}, edits).empty());
}

TEST(LineConfidenceView, ConfidenceIsLimitedAndLowOnlyOnUneditedLines) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::optional<float> stored;
    bool edited;
    std::optional<float> shown;
    bool low;
  };
  // Finite values are clamped to 0..1, so 1.7 shows as 1.0 and -0.2 as 0.0, while NaN and both
  // infinities show no confidence at all. Low means below 0.5: 0.49 is low and 0.5 is not. An
  // edited line is not flagged even at 0.0, but its confidence is still shown.
  const std::vector<Case> cases = {
      {1.7f, false, 1.0f, false}, {-0.2f, false, 0.0f, true},       {nan, false, std::nullopt, false},
      {inf, false, std::nullopt, false}, {-inf, false, std::nullopt, false}, {0.49f, false, 0.49f, true},
      {0.49f, true, 0.49f, false},  {0.5f, false, 0.5f, false},         {0.0f, true, 0.0f, false},
      {std::nullopt, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const StoredConfidence stored{c.stored, std::nullopt, std::nullopt, std::nullopt};
    // Recognised and shown text are the same here, so only the stored number and the edited flag
    // can change the outcome.
    const LineConfidence view = transcript_confidence::line_view(&stored, "text", "text", c.edited);
    const std::string label = (c.stored ? std::to_string(*c.stored) : "none") + (c.edited ? " edited" : "");
    EXPECT_EQ(view.confidence, c.shown) << label;
    EXPECT_EQ(view.low_confidence, c.low) << label;
  }
  // A null pointer stands for a line with nothing stored, and gives the same empty view as a row
  // without values.
  const LineConfidence none = transcript_confidence::line_view(nullptr, "text", "text", false);
  EXPECT_FALSE(none.confidence);
  EXPECT_FALSE(none.low_confidence);
  EXPECT_FALSE(none.uncertain_word);
}

// The word is shown only if the line still reads as it was recognised and the stored span, start
// included and end excluded, cuts exactly that word out of it. Otherwise the word and both
// positions are left out together.
TEST(LineConfidenceView, TheUncertainWordShowsOnlyWhereItWasRecognised) {
  const std::string recognised = "Hej K\xC3\xA5re her";  // Hej Kåre her: Kåre is characters 4..8, bytes 4..9
  const std::string kare = "K\xC3\xA5re";
  struct Case {
    const char* label;
    std::optional<std::string> word;
    std::optional<std::int64_t> start, end;
    std::string shown;
    bool visible;
  };
  // The text has 12 characters. 4..9 read as characters gives "Kåre " with a space, and 3..7 gives
  // " Kår", so neither equals the word. 9..13 runs one past the end, while 9..12 is the last word
  // and fits. An empty word at 4..4 would equal the empty slice there, yet is refused. In the
  // corrected case Kåre still stands at 4..8, but another word of the line has changed, and that
  // alone hides it.
  const std::vector<Case> cases = {
      {"in place", kare, 4, 8, recognised, true},
      {"byte positions", kare, 4, 9, recognised, false},
      {"text corrected, word still there", kare, 4, 8, "Hej K\xC3\xA5re hei", false},
      {"other word at the place", "Kare", 4, 8, recognised, false},
      {"shifted", kare, 3, 7, recognised, false},
      {"negative start", kare, -1, 3, recognised, false},
      {"empty span", std::string(), 4, 4, recognised, false},
      {"past the end", "her!", 9, 13, recognised, false},
      {"no start", kare, std::nullopt, 8, recognised, false},
      {"no word", std::nullopt, 4, 8, recognised, false},
      {"last word", "her", 9, 12, recognised, true},
  };
  for (const auto& c : cases) {
    const StoredConfidence stored{0.3f, c.word, c.start, c.end};
    // The edited flag is false in every case, so a hidden word is due to the texts or the span and
    // not to the flag.
    const auto view = transcript_confidence::line_view(&stored, recognised, c.shown, false);
    if (c.visible) {
      EXPECT_EQ(view.uncertain_word, c.word) << c.label;
      // Stored positions are signed 64-bit and shown ones unsigned 32-bit. The cast is sound here
      // because the visible cases all have small, non-negative positions.
      EXPECT_EQ(view.uncertain_start, static_cast<std::uint32_t>(*c.start)) << c.label;
      EXPECT_EQ(view.uncertain_end, static_cast<std::uint32_t>(*c.end)) << c.label;
    } else {
      EXPECT_FALSE(view.uncertain_word) << c.label;
      EXPECT_FALSE(view.uncertain_start) << c.label;
      EXPECT_FALSE(view.uncertain_end) << c.label;
    }
  }
  // Characters beyond the first plane count once.
  const StoredConfidence emoji{0.3f, kare, 2, 6};
  // The emoji is one character, though four bytes in UTF-8 and two units in UTF-16. With the space
  // after it, Kåre starts at 2 and ends at 6; counting UTF-16 units would give 3 and 7.
  EXPECT_TRUE(transcript_confidence::line_view(&emoji, "\xF0\x9F\x98\x80 K\xC3\xA5re", "\xF0\x9F\x98\x80 K\xC3\xA5re", false)
                  .uncertain_word);
}

// An empty subclass gives the tests that need a database their own suite; googletest does not
// allow TEST and TEST_F to share a suite name.
class TranscriptConfidenceStore : public row_test::RowFixture {};

TEST_F(TranscriptConfidenceStore, ReadsOnlyLinesWithAConfidenceOrAWord) {
  add_meeting("meeting-1");
  add_meeting("meeting-2");
  // One row for each combination: both values, only a word, only a confidence, and "none", which
  // has positions but neither value and must be skipped. "other" would qualify but belongs to the
  // second meeting.
  exec(R"sql(
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, confidence, uncertain_word, uncertain_start, uncertain_end)
    VALUES ('both', 'meeting-1', 'a b', '0', 0.3, 'b', 2, 3),
           ('word', 'meeting-1', 'a b', '0', NULL, 'a', 0, 1),
           ('conf', 'meeting-1', 'a b', '0', 0.95, NULL, NULL, NULL),
           ('none', 'meeting-1', 'a b', '0', NULL, NULL, 5, 6),
           ('other', 'meeting-2', 'a b', '0', 0.1, 'a', 0, 1);
  )sql");
  const auto stored = ok(transcript_confidence::for_meeting(pool(), "meeting-1"));
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored.at("both").confidence, 0.3f);  // narrowed to 32 bits
  EXPECT_EQ(stored.at("both").uncertain_word, "b");
  EXPECT_EQ(stored.at("both").uncertain_start, 2);
  EXPECT_EQ(stored.at("both").uncertain_end, 3);
  EXPECT_FALSE(stored.at("word").confidence);
  EXPECT_EQ(stored.at("word").uncertain_word, "a");
  EXPECT_FALSE(stored.at("conf").uncertain_start);
  EXPECT_FALSE(stored.contains("none"));
  EXPECT_TRUE(ok(transcript_confidence::for_meeting(pool(), "meeting-9")).empty());

  // A value of the wrong kind fails the read rather than being guessed at.
  run("UPDATE transcripts SET uncertain_start = 'two' WHERE id = 'both'");
  // One unreadable value fails the read for the whole meeting; the two rows that are still good
  // are not returned on their own.
  const auto bad = transcript_confidence::for_meeting(pool(), "meeting-1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DbError::Kind::ColumnDecode);
}

TEST(SessionLines, AssembledFromTheOverlayAndTheLookUps) {
  // t3 is given no start time, so its "t" has to come out as null.
  const std::vector<Transcript> lines = {line("t1", "Hej K\xC3\xA5re her", "speaker-1", 1.5),
                                         line("t2", "Tak", "speaker-9", 4.0), line("t3", "Ja", std::nullopt)};
  // t1 has only its speaker corrected, so its word stays; t2 has its text corrected.
  const auto resolved = transcript_edit::apply_edits(lines, {edit("t1", std::nullopt, "speaker-2"), edit("t2", "Tack", std::nullopt)});
  transcript_confidence::SessionLookups lookups;
  // t2 has an entry without a value and t3 has no entry at all; both must end up as a null "end".
  lookups.end_times = {{"t1", 3.0}, {"t2", std::nullopt}};
  // These are the texts before correction. For t2, "Tak" here against "Tack" on the resolved line
  // marks the text as changed.
  lookups.recognised_texts = {{"t1", lines[0].transcript}, {"t2", "Tak"}, {"t3", "Ja"}};
  lookups.confidence = {{"t1", StoredConfidence{0.25f, "K\xC3\xA5re", 4, 8}}, {"t3", StoredConfidence{0.49f, {}, {}, {}}}};
  // Keyed by speaker id, unlike the other maps, which use the line id. The name is looked up for
  // the corrected speaker, speaker-2, and its quotes check the JSON escaping.
  lookups.speaker_names = {{"speaker-2", "Bo \"B\""}};

  const auto session = transcript_confidence::session_lines(resolved, lookups);
  ASSERT_EQ(session.size(), 3u);
  // Comparing the whole string fixes the key order, the null fields and the number format, 3.0 and
  // not 3. The confidence of 0.25 is below the limit, but lowConfidence is false because the line
  // was edited, if only its speaker.
  EXPECT_EQ(session[0].to_json(),
            R"({"id":"t1","t":1.5,"end":3.0,"speakerId":"speaker-2","speakerName":"Bo \"B\"","text":"Hej Kåre her",)"
            R"("edited":true,"confidence":0.25,"lowConfidence":false,"uncertainWord":"Kåre","uncertainStart":4,)"
            R"("uncertainEnd":8})");
  // Not among the meeting's speakers: no name. No end stored: null. No stored confidence: none.
  EXPECT_EQ(session[1].to_json(),
            R"({"id":"t2","t":4.0,"end":null,"speakerId":"speaker-9","speakerName":null,"text":"Tack","edited":true,)"
            R"("confidence":null,"lowConfidence":false,"uncertainWord":null,"uncertainStart":null,"uncertainEnd":null})");
  // 0.49 has no exact binary form. It must be printed as the shortest 32-bit value, since widening
  // it to a double first would add stray digits.
  EXPECT_EQ(session[2].to_json(),
            R"({"id":"t3","t":null,"end":null,"speakerId":null,"speakerName":null,"text":"Ja","edited":false,)"
            R"("confidence":0.49,"lowConfidence":true,"uncertainWord":null,"uncertainStart":null,"uncertainEnd":null})");
}

// The std::string constructor repeats only single chars; this repeats pieces of several bytes,
// such as one UTF-8 character.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(MatchContext, WindowsAroundTheFirstHit) {
  // 1000 characters with the hit at 150..155. With 100 on each side the window is 50..255, so 205
  // characters, and both ends are cut.
  const std::string long_text = std::string(150, 'x') + "HELLO" + std::string(845, 'y');
  // 120 characters with the hit at 40..43. The window would run from before the start to 143, past
  // the end, so the whole text is returned without dots.
  const std::string short_text = std::string(40, 'x') + "abc" + std::string(77, 'y');
  struct Case {
    const char* label;
    std::string text;
    std::string query;
    std::string answer;
  };
  // Without a hit the answer is the first 200 characters and no dots, even when text was cut off.
  // An empty query counts as a hit at 0, so only the 100 characters after it are kept, with dots
  // at the end. The literals with Æ are split in two because a hex escape takes in every hex digit
  // that follows, and B is one.
  const std::vector<Case> cases = {
      {"no hit in 300 characters", std::string(300, 'a'), "zzz", std::string(200, 'a')},
      {"no hit in 50 characters", std::string(50, 'a'), "zzz", std::string(50, 'a')},
      {"no hit counts characters, not bytes", repeat("\xC3\xB8", 300), "zzz", repeat("\xC3\xB8", 200)},
      {"hit in the middle", long_text, "hello", "..." + long_text.substr(50, 205) + "..."},
      {"hit near both ends", short_text, "ABC", short_text},
      {"letter case differs", "Vi taler om \xC3\x86" "BLER i dag", "\xC3\xA6" "bler", "Vi taler om \xC3\x86" "BLER i dag"},
      {"empty query", std::string(150, 'q'), "", std::string(100, 'q') + "..."},
      {"empty query, short text", "kort", "", "kort"},
      {"empty text", "", "x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TranscriptsRepository::get_match_context(c.text, c.query), c.answer) << c.label;
  }
}

TEST(MatchContext, LimitsNeverCutACharacter) {
  // Three-byte characters put both byte limits inside one; the window widens to whole characters.
  const std::string euro = "\xE2\x82\xAC";
  const std::string text = repeat(euro, 60) + "match" + repeat(euro, 60);
  // The match lies at bytes 180..185, so the limits fall on 80 and 285. Byte 80 is inside a
  // character that starts at 78, which leaves 34 of the 60 in front. 285 is 100 bytes past the
  // match and moves out to 102, again 34 characters.
  EXPECT_EQ(TranscriptsRepository::get_match_context(text, "MATCH"), "..." + repeat(euro, 34) + "match" + repeat(euro, 34) + "...");

  // Every split of a text of two- to four-byte characters gives whole characters.
  const std::string mixed = repeat("\xC3\xB8\xE2\x82\xAC\xF0\x9F\x98\x80", 40);
  for (std::size_t i = 0; i + 9 <= mixed.size(); i += 9) {
    const std::string answer = TranscriptsRepository::get_match_context(mixed, mixed.substr(i, 9));
    std::string body = answer;
    // The text has no dots of its own, so dots at either end were added by the window and can be
    // removed before the check.
    if (body.starts_with("...")) body.erase(0, 3);
    if (body.ends_with("...")) body.erase(body.size() - 3);
    EXPECT_NE(body.find(mixed.substr(i, 9)), std::string::npos) << i;
    // A cut character at either end would not be UTF-8, which the JSON reader refuses.
    EXPECT_TRUE(nlohmann::json::accept("\"" + body + "\"")) << i;
  }
}

TEST(MatchContext, HitsAfterCharactersThatGrowWhenLowerCased) {
  // İ (2 bytes) lower-cases to i and a combining dot (3 bytes): the hit is found 180 bytes into the
  // lower-cased text but lies 120 bytes into the text itself.
  const std::string dotted = "\xC4\xB0";
  const std::string text = repeat(dotted, 60) + "Target" + std::string(200, 'x');
  // The window is measured in the original text: from 120 - 100 = 20, which drops 10 two-byte
  // characters and keeps 50, to 100 bytes after the hit. Using 180 as the position would land
  // among the x's.
  EXPECT_EQ(TranscriptsRepository::get_match_context(text, "target"),
            "..." + repeat(dotted, 50) + "Target" + std::string(100, 'x') + "...");
}

}  // namespace transcript_overlay_test
}  // namespace
