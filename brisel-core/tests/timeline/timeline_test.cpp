// Home's meeting list: start, end and length of each entry, its status word, and the order.

#include "timeline/timeline.h"

#include <gtest/gtest.h>

#include "database/row_fixture.h"

namespace {

using namespace brisel_core::timeline;
using brisel_core::database::Null;
using brisel_core::database::Value;
using brisel_core::database::row_test::ok;

// A baseline that each table case takes afresh, so no case sees another's changes. Its creation
// time, 08:00 UTC on 10 January, stands in for a start that is missing or cannot be read.
TimelineRow row() {
  TimelineRow r;
  r.id = "meeting-1";
  r.title = "Weekly";
  r.created_at = brisel_core::database::parse_db_time("2025-01-10T08:00:00Z").value();
  r.source = "recording";
  r.diarization_status = "completed";
  return r;
}

// The cases pin which rule wins when several hold. A running write-up beats both sent and
// imported, a failure without a result beats sent, and imported beats new. A failure that still
// has an earlier result is passed over, so the later rules decide.
TEST(TimelineStatus, FirstRuleThatHoldsGivesTheWord) {
  struct Case {
    const char* label;
    std::optional<std::string> summary;
    // Separates a failure that left nothing to show from one that followed an earlier result.
    bool has_result;
    std::string diarization;
    bool sent;
    std::string source;
    std::optional<std::string> opened;
    // Without a value, the meeting is expected to have no status word at all.
    std::optional<std::string_view> word;
  };
  const std::vector<Case> cases = {
      {"write-up running, even when sent", "PENDING", true, "completed", true, "import", std::nullopt, "writing"},
      {"running in lower case is no running write-up", "pending", false, "completed", false, "recording", std::nullopt, std::nullopt},
      {"speakers being separated", std::nullopt, false, "running", false, "recording", std::nullopt, "writing"},
      {"separation status compared with case", std::nullopt, false, "Running", false, "recording", std::nullopt, std::nullopt},
      {"failed without a result", "failed", false, "completed", true, "recording", std::nullopt, "partial"},
      {"cancelled without a result", "cancelled", false, "completed", false, "recording", std::nullopt, "partial"},
      {"failed over an earlier result falls through", "failed", true, "completed", true, "recording", std::nullopt, "sent"},
      {"imported", "completed", true, "completed", false, "import", std::nullopt, "imported"},
      {"from a watched source", std::nullopt, false, "pending", false, "watch", std::nullopt, "watch"},
      {"completed, never opened", "completed", true, "completed", false, "recording", std::nullopt, "new"},
      {"completed and opened", "completed", true, "completed", false, "recording", "2025-01-11T08:00:00+00:00", std::nullopt},
      {"nothing yet", std::nullopt, false, "pending", false, "recording", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TimelineRow r = row();
    r.summary_status = c.summary;
    r.has_result = c.has_result;
    r.diarization_status = c.diarization;
    r.sent = c.sent;
    r.source = c.source;
    r.opened_at = c.opened;
    EXPECT_EQ(status_word(r), c.word) << c.label;
  }
}

TEST(TimelineEntry, StartEndAndLength) {
  struct Case {
    const char* label;
    std::optional<std::string> started, ended;
    std::optional<double> last_line_end;
    std::string started_json;
    std::optional<std::string> ended_json;
    // Seconds; without a value, neither the times nor the lines give a length.
    std::optional<double> duration;
  };
  // The length is end minus start when the end is later, otherwise the last line's end, otherwise
  // nothing. In the first case 10:00:00 to 10:30:00.250 gives 1800.25, and the line end of 12 is
  // ignored. In the second, 1.0009999 s is cut to 1000 ms and gives 1.0, while the end's own text
  // keeps its digits.
  const std::vector<Case> cases = {
      {"offsets converted to UTC", "2025-03-01T10:00:00+01:00", "2025-03-01T10:30:00.250+01:00", 12.0, "2025-03-01T09:00:00+00:00",
       "2025-03-01T09:30:00.250+00:00", 1800.25},
      {"whole milliseconds, cut toward zero", "2025-03-01T10:00:00Z", "2025-03-01T10:00:01.0009999Z", std::nullopt,
       "2025-03-01T10:00:00+00:00", "2025-03-01T10:00:01.000999900+00:00", 1.0},
      {"an end before the start: the last line's end", "2025-03-01T10:00:00Z", "2025-03-01T09:00:00Z", 42.5, "2025-03-01T10:00:00+00:00",
       "2025-03-01T09:00:00+00:00", 42.5},
      {"an end equal to the start, no lines", "2025-03-01T10:00:00Z", "2025-03-01T10:00:00Z", std::nullopt, "2025-03-01T10:00:00+00:00",
       "2025-03-01T10:00:00+00:00", std::nullopt},
      {"no end", "2025-03-01T10:00:00Z", std::nullopt, 42.5, "2025-03-01T10:00:00+00:00", std::nullopt, 42.5},
      {"an end that is not RFC 3339", "2025-03-01T10:00:00Z", "2025-03-01 10:30", 7.0, "2025-03-01T10:00:00+00:00", std::nullopt, 7.0},
      {"no start: the creation time", std::nullopt, "2025-01-10T08:10:00Z", std::nullopt, "2025-01-10T08:00:00+00:00",
       "2025-01-10T08:10:00+00:00", 600.0},
      {"a start without a zone is not RFC 3339", "2025-03-01T10:00:00", std::nullopt, std::nullopt, "2025-01-10T08:00:00+00:00",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TimelineRow r = row();
    r.started_at = c.started;
    r.ended_at = c.ended;
    r.last_line_end = c.last_line_end;
    const auto s = to_session(r);
    EXPECT_EQ(brisel_core::database::to_db_text(s.started_at), c.started_json) << c.label;
    // Only a present end is turned into text, so an end that could not be read compares equal to
    // an expected missing one.
    EXPECT_EQ(s.ended_at ? std::optional(brisel_core::database::to_db_text(*s.ended_at)) : std::nullopt, c.ended_json) << c.label;
    // Exact comparison of doubles works because the expected lengths, such as 1800.25 and 42.5,
    // have exact binary forms.
    EXPECT_EQ(s.duration, c.duration) << c.label;
  }
}

// Each helper inserts one row and fills in the columns the test does not vary, so the calls in the
// test show only what affects the list.
class Timeline : public brisel_core::database::row_test::RowFixture {
 protected:
  // The title is built from the id, which makes the expected JSON predictable. The start is a
  // Value so that it can be Null or text that is no time.
  void meeting(std::string_view id, std::string_view created, Value started, Value source = "recording") {
    run("INSERT INTO meetings (id, title, created_at, updated_at, started_at, source) VALUES (?, ?, ?, ?, ?, ?)",
        {id, std::string("Title of ") + std::string(id), created, created, started, source});
  }
  void line(std::string_view id, std::string_view meeting, Value end) {
    run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_end_time) VALUES (?, ?, 'x', '00:00', ?)", {id, meeting, end});
  }
  void job(std::string_view meeting, std::string_view status, Value result) {
    run("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES (?, ?, '2025-01-01T00:00:00+00:00', "
        "'2025-01-01T00:00:00+00:00', ?)",
        {meeting, status, result});
  }
  // Every delivery names 'hook-1', the webhook the test inserts before its first delivery.
  void delivery(std::string_view id, std::string_view meeting, std::string_view event, std::string_view status) {
    run("INSERT INTO webhook_deliveries (id, webhook_id, event_type, payload, status, created_at, updated_at, meeting_id) "
        "VALUES (?, 'hook-1', ?, '{}', ?, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', ?)",
        {id, event, status, meeting});
  }
};

TEST_F(Timeline, EveryMeetingNewestFirstWithWhatItsRecordsSay) {
  exec("INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at) VALUES ('hook-1', 'https://example.test', '', '[]', "
       "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  // Two meetings with the same start keep the statement's order (insertion order here).
  meeting("meeting-a", "2025-01-01T09:00:00+00:00", "2025-02-01T10:00:00+01:00");
  // 10:00+01:00 and 09:00Z are the same instant though their texts differ, so the tie with
  // meeting-a shows that starts are compared as times.
  meeting("meeting-b", "2025-01-01T09:00:00+00:00", "2025-02-01T09:00:00Z");
  meeting("meeting-c", "2025-03-01T09:00:00+00:00", "not a time", "import");  // placed by its creation time
  // With no start it is placed by its creation time, 15 January, which puts it last.
  meeting("meeting-d", "2025-01-15T09:00:00+00:00", Null{});
  // The expected length is 90.25, the larger of the two ends; the line without an end does not
  // turn it into null.
  line("l1", "meeting-d", 30.5);
  line("l2", "meeting-d", 90.25);
  line("l3", "meeting-d", Null{});
  job("meeting-a", "failed", "");  // an empty result is no result
  // With a result kept, the failure is passed over, and the delivered outcome below makes the
  // status "sent".
  job("meeting-b", "failed", "{\"markdown\":\"x\"}");
  delivery("d1", "meeting-b", "outcome.created", "success");
  // This and the next delivery each miss one condition, a matching event or a successful status,
  // so meeting-d ends with a null status.
  delivery("d2", "meeting-d", "transcription.completed", "success");  // not an outcome
  delivery("d3", "meeting-d", "outcome.updated", "failed");           // not delivered

  const auto all = ok(load_timeline(pool()));
  std::vector<std::string> json;
  for (const auto& s : all) json.push_back(s.to_json());
  // Comparing whole strings also fixes the order of the fields and that absent values are written
  // as null. The order by start is 1 March, the two of 1 February, then 15 January.
  EXPECT_EQ(json, (std::vector<std::string>{
                      R"({"id":"meeting-c","title":"Title of meeting-c","startedAt":"2025-03-01T09:00:00+00:00","endedAt":null,)"
                      R"("duration":null,"languages":[],"tag":null,"status":"imported"})",
                      R"({"id":"meeting-a","title":"Title of meeting-a","startedAt":"2025-02-01T09:00:00+00:00","endedAt":null,)"
                      R"("duration":null,"languages":[],"tag":null,"status":"partial"})",
                      R"({"id":"meeting-b","title":"Title of meeting-b","startedAt":"2025-02-01T09:00:00+00:00","endedAt":null,)"
                      R"("duration":null,"languages":[],"tag":null,"status":"sent"})",
                      R"({"id":"meeting-d","title":"Title of meeting-d","startedAt":"2025-01-15T09:00:00+00:00","endedAt":null,)"
                      R"("duration":90.25,"languages":[],"tag":null,"status":null})",
                  }));

  const auto one = ok(load_timeline_for(pool(), "meeting-d"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].duration, 90.25);
  // An unknown id gives an empty list, not an error.
  EXPECT_TRUE(ok(load_timeline_for(pool(), "meeting-none")).empty());

  // Comes last because the fixture's pool is closed from here on; a load must then report failure
  // rather than an empty list.
  pool().close();
  EXPECT_FALSE(load_timeline(pool()));
}

}  // namespace
