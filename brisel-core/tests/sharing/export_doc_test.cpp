// The export document built from a temporary database: the date line in a pinned time zone, the
// edit overlay, speaker names and letters, notes, the consent line, and the refusals.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "database/row_fixture.h"
#include "sharing/export.h"
#include "sharing/export_markdown.h"
#include "sharing/export_staging.h"
#include "support/scratch_dir.h"
#include "text/unicode.h"
#include "tz_pin.h"
#include "zip_reader.h"

namespace {

namespace ex = brisel_core::sharing::export_;
using brisel_core::database::Value;
using ex::Include;
using ex::Item;
using ex::Line;

// The two differ only in speakers: true shows stored names, false replaces them with letters such
// as "Speaker A". Both leave the recording out.
constexpr Include kNames{.outcome = true, .transcript = true, .speakers = true, .recording = false};
constexpr Include kLetters{.outcome = true, .transcript = true, .speakers = false, .recording = false};

// Tests put rows in with plain SQL and read them back through load_doc, so they cover the queries
// as well as the formatting.
class ExportDoc : public brisel_core::database::row_test::RowFixture {
 protected:
  // Fixes the local time zone for the length of a test, so the date lines do not depend on the
  // machine: 08:00 UTC reads 10:00 in June and 09:00 in January.
  brisel_core::sharing::test::TimeZonePin zone_;

  // The times and the tag are passed as Value so that nullptr can store NULL. created fills both
  // created_at and updated_at, and it is the date shown when a meeting has no usable start.
  void meeting(std::string_view id, Value started, Value ended, Value tag = nullptr, std::string created = "2025-01-10T08:00:00+00:00") {
    run("INSERT INTO meetings (id, title, created_at, updated_at, started_at, ended_at, tag) VALUES (?, 'Weekly sync', ?, ?, ?, ?, ?)",
        {id, created, created, started, ended, tag});
  }
  // Some speakers have no row (an older database): foreign keys are off for that statement's
  // connection only, so the line goes in as one script.
  void line(const std::string& meeting_id, const std::string& id, std::optional<double> start, std::optional<std::string> speaker,
            const std::string& text = "x", std::optional<double> end = std::nullopt) {
    // Numbers and strings are written straight into the script, so ids, speakers and text given to
    // this helper must not contain a single quote. A missing value becomes the bare word NULL.
    const auto number = [](std::optional<double> v) { return v ? fmt::format("{}", *v) : std::string("NULL"); };
    exec(fmt::format("PRAGMA foreign_keys = OFF; INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, "
                     "audio_end_time, speaker_id) VALUES ('{}', '{}', '{}', '', {}, {}, {}); PRAGMA foreign_keys = ON;",
                     id, meeting_id, text, number(start), number(end), speaker ? "'" + *speaker + "'" : std::string("NULL")));
  }
  // A refusal is thrown, which fails the test with load_doc's own text. Tests that expect a
  // refusal call load_doc directly.
  ex::Doc doc(std::string_view id, const Include& include = kNames) {
    auto built = ex::load_doc(pool(), id, include);
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }
};

TEST_F(ExportDoc, AWholeMeetingWithCorrectionsNamesNotesAndConsent) {
  exec(R"sql(
    INSERT INTO tags (name, created_at) VALUES ('Sales', '2025-01-01T00:00:00+00:00');
    INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES
      ('s1', 'Ann', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'),
      ('s2', 'Bo', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'),
      ('s3', '', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');
  )sql");
  // 3 June 2025 08:00 UTC is 10:00 summer time; the meeting lasts 90 s.
  meeting("m", "2025-06-03T08:00:00Z", "2025-06-03T08:01:30Z", "Sales");
  // The speakers first appear in the order s2, s1, s3, which differs from the order of their ids,
  // so letters handed out by id would be noticed. l0 goes in last but has no start time, and must
  // come out first.
  line("m", "l1", 1.0, "s2", "One");
  line("m", "l2", 2.0, "s1", "Two");
  line("m", "l3", 3.0, "s2", "Three");
  line("m", "l4", 4.0, "s3", "Four");
  line("m", "l5", 5.0, "gone", "Five");
  line("m", "l6", 6.0, std::nullopt, "Six");
  line("m", "l0", std::nullopt, std::nullopt, "Before");
  // In an edit, NULL keeps the stored field and any other value replaces it. The edit of l2
  // therefore changes nothing, l3 loses its text, and l6 gains the speaker s1.
  exec(R"sql(
    INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES
      ('m', 'l2', NULL, NULL, '2025-06-03T09:00:00+00:00'),
      ('m', 'l3', '', NULL, '2025-06-03T09:01:00+00:00'),
      ('m', 'l6', NULL, 's1', '2025-06-03T09:02:00+00:00');
    INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES ('m', 'completed',
      '2025-06-03T09:00:00+00:00', '2025-06-03T09:00:00+00:00',
      '{"markdown":"## Summary\nWe met.\n\n## Decisions\n- [01:15] Ship on Friday\n\n## Action items\n- Book the room\n"}');
    INSERT INTO meeting_typed_notes (id, meeting_id, t, text, created_at) VALUES
      ('n1', 'm', -1, 'Untimed', '2025-06-03T08:00:10+00:00'),
      ('n2', 'm', 12, 'Timed', '2025-06-03T08:00:20+00:00');
    INSERT INTO meeting_consent (meeting_id, announced_at, region, language, wording, created_at, participants) VALUES
      ('m', 'yesterday', 'EU', 'en', 'We record', '2025-06-03T08:00:00+00:00', '[{"name":"Ann","agreed":true},{"name":"Bo","agreed":false}]');
  )sql");

  const auto named = doc("m");
  EXPECT_EQ(named.title, "Weekly sync");
  EXPECT_EQ(named.meta, "Tue 3 June 2025 · 10:00 · 2 min · Sales");
  EXPECT_EQ(named.summary, "We met.");
  // The leading [01:15] is taken off the text and becomes the item's time, 1 × 60 + 15 = 75
  // seconds. The action has no such mark and so no time.
  EXPECT_EQ(named.decisions, (std::vector<Item>{{75.0, "Ship on Friday"}}));
  EXPECT_EQ(named.actions, (std::vector<Item>{{std::nullopt, "Book the room"}}));
  // Timed notes first; a negative time is no time.
  EXPECT_EQ(named.notes, (std::vector<Item>{{12.0, "Timed"}, {std::nullopt, "Untimed"}}));
  // "yesterday" cannot be read as a time, so it is shown as stored. One of the two participants
  // did not agree, which gives the count with names on both sides.
  EXPECT_EQ(named.consent, "Announced yesterday · EU · “We record” · Agreed: 1 of 2 (Ann) · Did not agree: Bo");
  // The last field tells whether an edit exists for the line. The speaker field keeps an empty
  // name ("") apart from no name at all (nullopt).
  EXPECT_EQ(named.lines, (std::vector<Line>{
                             {std::nullopt, "Before", std::nullopt, false},  // no start time: first
                             {1.0, "One", "Bo", false},
                             {2.0, "Two", "Ann", true},  // a correction that changes nothing still marks the line
                             {3.0, "", "Bo", true},      // an empty corrected text is the text
                             {4.0, "Four", "", false},   // an empty stored name is shown empty
                             {5.0, "Five", std::nullopt, false},  // a speaker without a row has no name
                             {6.0, "Six", "Ann", true},
                         }));

  // Without names, letters by first appearance: s2, s1, s2, s3, gone, s1.
  std::vector<std::optional<std::string>> labels;
  for (const auto& l : doc("m", kLetters).lines) labels.push_back(l.speaker);
  // Letters are given after the edits are applied: l6 shows "Speaker B" because its edit assigns
  // it to s1. A line without a speaker uses up no letter, while the empty-named s3 and the rowless
  // "gone" each get one.
  EXPECT_EQ(labels, (std::vector<std::optional<std::string>>{std::nullopt, "Speaker A", "Speaker B", "Speaker A", "Speaker C", "Speaker D",
                                                             "Speaker B"}));
}

TEST_F(ExportDoc, TheTwentySeventhSpeakerIsLabelledAAgain) {
  meeting("m", nullptr, nullptr);
  for (int i = 0; i < 27; ++i) line("m", "l" + std::to_string(i), static_cast<double>(i), "s" + std::to_string(i));
  const auto lines = doc("m", kLetters).lines;
  // Letters repeat after 26 speakers: position 25 is Z, and position 26 starts again at A. Two
  // speakers may therefore share a label in a large meeting.
  EXPECT_EQ(lines[25].speaker, "Speaker Z");
  EXPECT_EQ(lines[26].speaker, "Speaker A");
}

TEST_F(ExportDoc, TheDateLineFromStartEndTagsAndLineEnds) {
  struct Case {
    std::string id;
    Value started, ended, tag;
    std::string expected;
  };
  run("INSERT INTO tags (name, created_at) VALUES ('Ops', '2025-01-01T00:00:00+00:00')");
  // Lengths go to the nearest minute but not below one: 89 s gives 1, the 90 s of the earlier test
  // gives 2, and 29 s would round to 0 but shows 1. From the line ends, 754 s is 12.6 minutes and
  // shows 13.
  const std::vector<Case> cases = {
      {"89s", "2025-06-03T08:00:00Z", "2025-06-03T08:01:29Z", nullptr, "Tue 3 June 2025 · 10:00 · 1 min"},
      {"29s", "2025-06-03T08:00:00Z", "2025-06-03T08:00:29Z", "Ops", "Tue 3 June 2025 · 10:00 · 1 min · Ops"},
      // An end before the start: no length, and the lines' ends are not asked.
      {"backwards", "2025-06-03T08:00:00Z", "2025-06-03T07:00:00Z", nullptr, "Tue 3 June 2025 · 10:00"},
      // No start: the creation time in winter time, and the length from the latest line end.
      {"no-start", nullptr, "2025-06-03T08:00:00Z", nullptr, "Fri 10 January 2025 · 09:00 · 13 min"},
      // A start that is not a proper time counts as none.
      {"bad-start", "10 o'clock", nullptr, nullptr, "Fri 10 January 2025 · 09:00 · 13 min"},
  };
  for (const auto& c : cases) {
    meeting(c.id, c.started, c.ended, c.tag);
    // The line that starts first ends last. Taking the end of the last line, 700 s, would give 12
    // min instead of the 13 expected.
    line(c.id, c.id + "-a", 0.0, std::nullopt, "a", 754.0);
    line(c.id, c.id + "-b", 1.0, std::nullopt, "b", 700.0);
    EXPECT_EQ(doc(c.id).meta, c.expected) << c.id;
  }
  // With neither times nor lines there is nothing to measure, so the length is left out of the
  // date line.
  meeting("bare", nullptr, nullptr);
  EXPECT_EQ(doc("bare").meta, "Fri 10 January 2025 · 09:00");
}

TEST_F(ExportDoc, AMeetingWithoutOutcomeKeepsItsLinesAndNotes) {
  meeting("m", nullptr, nullptr);
  line("m", "l1", 1.0, std::nullopt, "Hello");
  run("INSERT INTO meeting_typed_notes (id, meeting_id, t, text, created_at) VALUES ('n', 'm', 3, 'Note', '2025-01-10T08:00:00+00:00')");
  // With no summary_processes row the summary is empty and both lists have no items; the load
  // still succeeds with the line and the note.
  const auto d = doc("m");
  EXPECT_EQ(d.summary, "");
  EXPECT_TRUE(d.decisions.empty());
  EXPECT_TRUE(d.actions.empty());
  EXPECT_EQ(d.lines.size(), 1u);
  EXPECT_EQ(d.notes, (std::vector<Item>{{3.0, "Note"}}));
  EXPECT_FALSE(d.consent);
}

TEST_F(ExportDoc, RefusesABlankIdAndAnUnknownOne) {
  // An id of blanks counts as empty and is refused with a message of its own, different from that
  // for an id that matches no meeting.
  EXPECT_EQ(ex::load_doc(pool(), "   ", kNames).error(), "encountered unexpected or invalid data: meeting_id cannot be empty");
  EXPECT_EQ(ex::load_doc(pool(), "nobody", kNames).error(), "Session not found");
}

TEST_F(ExportDoc, AFailedReadGivesTheDatabaseText) {
  meeting("m", nullptr, nullptr);
  exec("ALTER TABLE meeting_typed_notes RENAME TO notes_away");
  const auto failed = ex::load_doc(pool(), "m", kNames);
  // The table gets its name back before the assertions, because a failing ASSERT leaves the test
  // at once and would skip this step.
  exec("ALTER TABLE notes_away RENAME TO meeting_typed_notes");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("no such table: meeting_typed_notes"), std::string::npos) << failed.error();
}

// Stored text that is not UTF-8 (an old import, a hand-edited database) is mended once, when the
// document is read: the file name, the returned path and every writer's text then agree, and the
// Word file holds well-formed UTF-8. A title that is blank gets the file name's fallback.
TEST_F(ExportDoc, TextThatIsNotUtf8IsMendedOnceAndABlankTitleGetsTheFallback) {
  // Hex literals cast to TEXT place raw bytes in text columns, which a plain string in this script
  // could not do while staying valid UTF-8 itself.
  exec(R"sql(
    INSERT INTO meetings (id, title, created_at, updated_at) VALUES
      ('m', CAST(X'436166E9206E6F746573FF' AS TEXT), '2025-01-10T08:00:00+00:00', '2025-01-10T08:00:00+00:00'),
      ('blank', ' ', '2025-01-10T08:00:00+00:00', '2025-01-10T08:00:00+00:00');
    INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES ('s1', CAST(X'4AF6726E' AS TEXT), '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker_id) VALUES
      ('l1', 'm', CAST(X'6869C3' AS TEXT), '', 1.0, 's1');
    INSERT INTO meeting_typed_notes (id, meeting_id, t, text, created_at) VALUES ('n', 'm', 3, CAST(X'80' AS TEXT), '2025-01-10T08:00:00+00:00');
  )sql");
  const auto d = doc("m");
  // Each byte that does not fit is replaced by one U+FFFD and the text around it is kept.
  EXPECT_EQ(d.title, "Caf\uFFFD notes\uFFFD");
  EXPECT_EQ(d.lines, (std::vector<Line>{{1.0, "hi\uFFFD", "J\uFFFDrn", false}}));
  EXPECT_EQ(d.notes, (std::vector<Item>{{3.0, "\uFFFD"}}));
  EXPECT_TRUE(brisel_core::text::is_valid_utf8(d.meta));

  brisel_core::test_support::ScratchDir staging;
  for (const std::string format : {"docx", "md"}) {
    auto staged = ex::export_session(pool(), staging.path(), "m", format, kNames);
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_EQ(staged->size(), 1u);
    // The name on disk is built from the mended title plus the format, so it must match the title
    // checked above.
    EXPECT_EQ(staged->front().filename().string(), "Caf\uFFFD notes\uFFFD." + format);
    EXPECT_TRUE(std::filesystem::exists(staged->front()));
    std::ifstream in(staged->front(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Markdown is plain text and can be checked whole. A docx file is a zip archive whose raw
    // bytes are not text, so its entries are unpacked and checked one by one.
    if (format == "md") {
      EXPECT_TRUE(brisel_core::text::is_valid_utf8(bytes));
      continue;
    }
    const auto entries = brisel_core::sharing::test::read_zip(bytes);
    // An archive without entries would let the loop below pass without checking anything.
    ASSERT_FALSE(entries.empty());
    for (const auto& entry : entries) EXPECT_TRUE(brisel_core::text::is_valid_utf8(entry.bytes)) << entry.name;
  }

  EXPECT_EQ(doc("blank").title, "Brisel session");
  EXPECT_TRUE(ex::markdown(doc("blank"), kNames).starts_with("# Brisel session\n")) << ex::markdown(doc("blank"), kNames);
}

// More lines with a speaker than one statement may bind parameters: each speaker is asked for once.
TEST_F(ExportDoc, AMeetingLongerThanTheParameterLimitStillExports) {
  meeting("m", nullptr, nullptr);
  // The recursive query counts i from 1 to 250001 and makes one line for each, with s1 on even and
  // s2 on odd numbers. The first and last numbers are both odd, which is why "Bo" is expected at
  // both ends.
  exec(R"sql(
    INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES
      ('s1', 'Ann', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'),
      ('s2', 'Bo', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250001)
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker_id)
      SELECT 'l' || i, 'm', 'word', '', i, CASE i % 2 WHEN 0 THEN 's1' ELSE 's2' END FROM n;
  )sql");
  const auto d = doc("m");
  ASSERT_EQ(d.lines.size(), 250001u);
  EXPECT_EQ(d.lines.front().speaker, "Bo");
  EXPECT_EQ(d.lines.back().speaker, "Bo");
}

TEST(ConsentText, AProperTimeInLocalTimeAndAListWithoutParticipants) {
  // This test does not use the ExportDoc fixture, so it pins the zone itself; 12:05 UTC in June
  // then reads 14:05.
  const brisel_core::sharing::test::TimeZonePin zone;
  brisel_core::database::repositories::recording_extras::ConsentRecord consent;
  consent.announced_at = "2025-06-03T12:05:00Z";
  consent.region = "DK";
  consent.wording = "This call is recorded";
  EXPECT_EQ(ex::consent_text(consent), "Announced 3 June 2025 14:05 · DK · “This call is recorded”");
  // When all participants agreed, the count is replaced by "Everyone agreed" and the names.
  // Without a list, as in the check above, that part is missing altogether.
  consent.participants = {{"Ann", true}, {"Bo", true}};
  EXPECT_EQ(ex::consent_text(consent), "Announced 3 June 2025 14:05 · DK · “This call is recorded” · Everyone agreed: Ann, Bo");
}

TEST(IncludeReader, ObjectsArraysAndTheirRefusals) {
  using nlohmann::json;
  // An object may give its keys in any order, and an unknown key is ignored.
  EXPECT_TRUE(Include::from_json(json::parse(R"({"recording":false,"speakers":true,"transcript":false,"outcome":true,"extra":1})")));
  const auto from_array = Include::from_json(json::parse("[true,false,true,false]"));
  ASSERT_TRUE(from_array);
  // An array is read by position: outcome, transcript, speakers, recording.
  EXPECT_TRUE(from_array->outcome && !from_array->transcript && from_array->speakers && !from_array->recording);
  // The messages are compared word for word. The first object lacks both transcript and recording,
  // and the error names the first of them; too short and too long an array have different texts.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"outcome":true,"speakers":true})", "missing field `transcript`"},
      {R"({"outcome":true,"transcript":"yes","speakers":true,"recording":false})", R"(invalid type: string "yes", expected a boolean)"},
      {"[true,false,true]", "invalid length 3, expected struct Include with 4 elements"},
      {"[true,false,true,false,true]", "invalid length 5, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct Include"},
  };
  for (const auto& [text, error] : refused) {
    const auto read = Include::from_json(json::parse(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), error) << text;
  }
}

}  // namespace
