// The outcome payload built from a real database file and written byte for byte as receivers get
// it (their signatures cover these exact bytes).
#include <gtest/gtest.h>

#include <regex>

#include "outcome_fixture.h"
#include "sharing/outcome.h"

namespace brisel_core::sharing::outcome {
namespace {

using database::row_test::ok;

// The tests change stored rows through the fixture, build a payload and compare its whole JSON
// text, single fields or the error. Whole texts go through written(), which puts a fixed mark in
// place of the build time, the one value that differs between runs. The expected bodies are joined
// from the pieces below, in the order the keys are written: alphabetical at each level.
const DeviceInfo kDevice{"Test Box", "1.2.3"};

// The piece ends with its own comma, so a body without consent is still valid JSON when it is left
// out.
constexpr std::string_view kConsent =
    R"("consent":{"announcedAt":"2026-07-20T09:59:00Z","language":"da","participants":[{"agreed":true,"name":"Åse"},)"
    R"({"agreed":false,"name":"Bo"}],"region":"EU","strict":true,"wording":"Vi optager nu"},)";
// Typed notes come first, and the one stored with t = -1 follows the one at t = 5. The lines of
// the notes document come after them without list marks, bold marks or blank lines. The time mark
// in the decision stays.
constexpr std::string_view kDeviceOutcome =
    R"("device":{"appVersion":"1.2.3","model":"Test Box"},"outcome":{"actions":["Ann writes the notes"],)"
    R"("decisions":["Ship on Friday [00:12]"],"notes":["During the call","After the call","Bring snacks","Book the room"],)"
    R"("summary":"We met."},"sentAt":"<sent>",)";
// The length is 10:00:00.000 to 10:01:01.500, so 61.5 s; the last line's end, 41.0, is not used
// while the times serve.
constexpr std::string_view kSession =
    R"("session":{"duration":61.5,"id":"m1","languages":[],"startedAt":"2026-07-20T10:00:00.000+00:00","tag":"Ops",)"
    R"("title":"Weekly café"})";
// The line without a start time is sorted first with t 0.0, so its unnamed speaker takes letter A
// although the row was stored third. Empty and blank display names count as unnamed, while "Ann "
// keeps its space. The line at 20.0 has no speaker until its correction names one, which marks it
// edited with its text unchanged. The two lines left without a speaker share one letter, C.
constexpr std::string_view kTranscript =
    R"(,"transcript":[{"edited":false,"speaker":"Speaker A","t":0.0,"text":"Before the start"},)"
    R"({"edited":false,"speaker":"Speaker B","t":0.5,"text":"Hello"},)"
    R"({"edited":true,"speaker":"Ann ","t":12.0,"text":"Ship it «now»"},)"
    R"({"edited":true,"speaker":"Ann ","t":20.0,"text":"No speaker"},)"
    R"({"edited":false,"speaker":"Speaker C","t":30.25,"text":"Still nobody"},)"
    R"({"edited":false,"speaker":"Speaker C","t":40.0,"text":"Nobody again"}])";

class OutcomePayloadTest : public test::OutcomeFixture {
 protected:
  // The payload's JSON with its build time checked and replaced by "<sent>".
  std::string written(const std::string& meeting_id, const std::string& mode, bool send_consent) {
    auto payload = build_outcome_payload(pool(), destination(mode, send_consent), meeting_id, kDevice);
    // A failed build comes back as text, so a test can compare it like a body and an unexpected
    // failure shows its reason.
    if (!payload) return "error: " + payload.error();
    static const std::regex kStoredTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
    // The time is checked before it is replaced, because afterwards a malformed one could no
    // longer be noticed.
    EXPECT_TRUE(std::regex_match(payload->sent_at, kStoredTime)) << payload->sent_at;
    std::string text = payload->to_json();
    const std::string key = "\"sentAt\":\"";
    if (const auto at = text.find(key); at != std::string::npos) {
      // The replaced part runs from just after the opening quote to the next quote, so both quotes
      // stay in the text.
      text.replace(at + key.size(), text.find('"', at + key.size()) - at - key.size(), "<sent>");
    }
    return text;
  }
};

TEST_F(OutcomePayloadTest, GoldenBodiesByPayloadModeAndConsentSwitch) {
  const std::string head = "{" + std::string(kConsent) + std::string(kDeviceOutcome) + std::string(kSession);
  EXPECT_EQ(written("m1", "full_content", true), head + std::string(kTranscript) + "}");
  EXPECT_EQ(written("m1", "metadata_only", false), "{" + std::string(kDeviceOutcome) + std::string(kSession) + "}");
  // Only the exact text "full_content" sends the transcript: corrections are then not read at all.
  exec("DROP TABLE transcript_edits");
  EXPECT_EQ(written("m1", "Full_Content", true), head + "}");
  // rfind from position 0 gives 0 only when the text begins with this prefix; the database's own
  // message after it is not compared.
  EXPECT_EQ(written("m1", "full_content", true).rfind("error: Failed to load transcript corrections: ", 0), 0u);
}

TEST_F(OutcomePayloadTest, ABareMeetingFallsBackToItsCreationAndAddsNothing) {
  bare_meeting("m2");
  // Markdown without any heading becomes the summary as a whole, and the three lists stay empty
  // but present.
  outcome("m2", "Just a summary");
  // Consent wanted but not recorded, no lines, no notes row, no tag.
  EXPECT_EQ(written("m2", "full_content", true),
            R"({"device":{"appVersion":"1.2.3","model":"Test Box"},"outcome":{"actions":[],"decisions":[],"notes":[],)"
            R"("summary":"Just a summary"},"sentAt":"<sent>","session":{"duration":0.0,"id":"m2","languages":[],)"
            R"("startedAt":"2026-07-20T10:00:00+00:00","tag":null,"title":"Weekly"},"transcript":[]})");
}

TEST_F(OutcomePayloadTest, StartedAtAsStoredAndTheLengthFromLinesWhenTheTimesDoNotServe) {
  bare_meeting("m3");
  outcome("m3", "Summary");
  // The start cannot be parsed, so the valid end time is of no use for the length, yet the start
  // is still passed on as it is stored.
  run("UPDATE meetings SET started_at = '20.7.2026 kl. 10', ended_at = '2026-07-20T09:00:00Z' WHERE id = 'm3'");
  // The line that starts later has no end, so the length comes from the first one: 95.25.
  run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time) VALUES "
      "('a', 'm3', 'x', 't', 1.0, 95.25), ('b', 'm3', 'y', 't', 2.0, NULL)");
  // A notes row whose markdown is NULL must give the same empty list as no row.
  run("INSERT INTO meeting_notes (meeting_id, notes_markdown, created_at, updated_at) VALUES ('m3', NULL, 'x', 'x')");
  auto payload = build_outcome_payload(pool(), destination("metadata_only", true), "m3", kDevice);
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->session.started_at, "20.7.2026 kl. 10");
  EXPECT_EQ(payload->session.duration, 95.25);
  EXPECT_TRUE(payload->outcome.notes.empty());
}

TEST_F(OutcomePayloadTest, FailuresSayWhatIsMissing) {
  bare_meeting("no-outcome");
  bare_meeting("blank-outcome");
  outcome("blank-outcome", " \n ");
  // A blank id is refused with another text than an unknown one, and an outcome of white space
  // alone counts as none.
  const std::pair<std::string, std::string> cases[] = {
      {"nobody", "Meeting not found"},
      {"", "Failed to load meeting: encountered unexpected or invalid data: meeting_id cannot be empty"},
      {"  ", "Failed to load meeting: encountered unexpected or invalid data: meeting_id cannot be empty"},
      {"no-outcome", "This meeting has no outcome yet"},
      {"blank-outcome", "This meeting has no outcome yet"},
  };
  for (const auto& [id, want] : cases) {
    auto payload = build_outcome_payload(pool(), destination("full_content", true), id, kDevice);
    ASSERT_FALSE(payload) << id;
    EXPECT_EQ(payload.error(), want) << id;
  }
}

}  // namespace
}  // namespace brisel_core::sharing::outcome
