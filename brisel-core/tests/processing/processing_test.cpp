// The processing page's record on a real database file: the outcome-speed estimate learned from
// earlier write-ups, and each field of the answer from the meeting's rows, folder and cloud claim.
#include "processing/processing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "cloud/queue.h"
#include "database/row_fixture.h"
#include "secrets/secret_store.h"

namespace brisel_core::processing {
namespace {

namespace fs = std::filesystem;
using database::Null;
using database::Value;

// Writes the rows of a meeting straight into the database and reads the answer back through
// info(). A test calls meeting() or meeting_of() before tag() or coverage(), since those two only
// update a row and would change nothing without one.
class Processing : public database::row_test::RowFixture {
 protected:
  // A meeting with its recording times as stored (none, or any text).
  void meeting(const std::string& id, std::optional<std::string> started = {}, std::optional<std::string> ended = {},
               const std::string& source = "recording") {
    run("INSERT INTO meetings (id, title, created_at, updated_at, started_at, ended_at, source) VALUES (?, ?, "
        "'2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00', ?, ?, ?)",
        {id, "Title " + id, started ? Value(*started) : Value(Null{}), ended ? Value(*ended) : Value(Null{}), source});
  }
  // A meeting of `seconds`, recorded from 10:00.
  void meeting_of(const std::string& id, int seconds, const std::string& source = "recording") {
    // Minutes carry into hours: 100 s ends at 10:01:40 and 3600 s at 11:00:00. The date is fixed,
    // so the length must stay below 14 hours, or the hour would reach 24.
    const int m = seconds / 60, s = seconds % 60;
    meeting(id, "2026-07-20T10:00:00Z", fmt_time(10 + m / 60, m % 60, s), source);
  }
  static std::string fmt_time(int h, int m, int s) {
    char out[40];
    std::snprintf(out, sizeof out, "2026-07-20T%02d:%02d:%02dZ", h, m, s);
    return out;
  }
  // The id is made from the meeting and the start, so two lines of one meeting need different
  // starts.
  void line(const std::string& meeting_id, double start, double end) {
    run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time) VALUES (?, ?, 'x', "
        "'2026-07-20T10:00:00Z', ?, ?)",
        {"t-" + meeting_id + std::to_string(start), meeting_id, start, end});
  }
  // Each call stamps updated_at one second later than the call before, so the order of calls is
  // the order from oldest to newest. The counter fills the seconds field, which holds for up to 59
  // write-ups in a test; the largest here makes 41.
  void write_up(const std::string& meeting_id, double processing_time, const std::string& status = "completed") {
    run("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, processing_time) VALUES (?, ?, "
        "'2026-07-20T10:00:00Z', ?, ?)",
        {meeting_id, status, fmt_time(12, 0, ++updates_), processing_time});
  }
  // A folder holding a recording whose length metadata.json states (its header is never asked).
  std::string folder_of(double seconds) {
    // A new number for each call keeps one meeting's metadata.json from overwriting another's.
    const fs::path folder = dir_.path() / ("f" + std::to_string(++folders_));
    fs::create_directories(folder);
    // The content does not matter but the file must exist: metadata.json is asked only when the
    // folder has a recording.
    std::ofstream(folder / "audio.webm") << "not asked";
    std::ofstream(folder / "metadata.json") << nlohmann::json{{"duration_seconds", seconds}}.dump();
    return folder.string();
  }
  // The audio's length goes into the folder, apart from the start and end times in the row, so a
  // test can let the two disagree.
  void coverage(const std::string& id, double audio_seconds, double covered, std::optional<std::string> note) {
    run("UPDATE meetings SET folder_path = ?, transcription_covered_until = ?, transcription_error = ? WHERE id = ?",
        {folder_of(audio_seconds), covered, note ? Value(*note) : Value(Null{}), id});
  }
  void tag(const std::string& id, const std::string& name) {
    // OR IGNORE lets several meetings share one tag without an error on the second insert.
    run("INSERT OR IGNORE INTO tags (name, created_at) VALUES (?, '2026-07-20T10:00:00Z')", {name});
    run("UPDATE meetings SET tag = ? WHERE id = ?", {name, id});
  }
  void destination(const std::string& id, const std::string& url, std::optional<std::string> name, const std::string& auto_tag,
                   bool enabled = true) {
    run("INSERT INTO webhooks (id, url, secret, event_types, enabled, created_at, updated_at, name, auto_tag) VALUES (?, ?, '', '[]', ?, "
        "'2026-07-20T10:00:00Z', '2026-07-20T10:00:00Z', ?, ?)",
        {id, url, enabled ? 1 : 0, name ? Value(*name) : Value(Null{}), auto_tag});
  }
  // Throws instead of asserting, because gtest's ASSERT macros work only in functions that return
  // void. The exception still fails the test, and callers can use the result at once.
  ProcessingInfo info(const std::string& id) {
    auto got = get_processing_info(pool(), &secrets_, id);
    if (!got) throw std::runtime_error(got.error());
    return *got;
  }

  secrets::MemorySecretStore secrets_;
  test_support::ScratchDir dir_;
  int updates_ = 0;
  int folders_ = 0;
};

TEST_F(Processing, TheFactorIsTheUpperMedianOfRecordingsLongerThanAMinute) {
  // With no write-up to learn from, the factor is the default of 1/24.
  EXPECT_DOUBLE_EQ(outcome_real_time_factor(pool()), 1.0 / 24.0);

  meeting_of("a", 100), write_up("a", 10);  // 0.1
  meeting_of("b", 100), write_up("b", 30);  // 0.3
  // Stored out of order on purpose: 0.1, 0.3, 0.2 has 0.2 in the middle only once the factors are
  // sorted.
  meeting_of("c", 100), write_up("c", 20);  // 0.2
  EXPECT_DOUBLE_EQ(outcome_real_time_factor(pool()), 0.2);
  meeting_of("d", 100), write_up("d", 40);  // 0.4
  // Of an even number, the upper of the two middle values is taken: 0.1, 0.2, 0.3, 0.4 gives 0.3,
  // not the mean of 0.25.
  EXPECT_DOUBLE_EQ(outcome_real_time_factor(pool()), 0.3);
}

// The rows that count all come to 0.1: 6.05 / 60.5, 12 / 120 and 20 / 200. Several that must not
// count would come to 0.1 as well if they were let in, such as 6 / 60, 60 / 600 and 30 / 300 by
// the last line's end, so a wrong rule shows as 0.1 where 1/24 is expected.
TEST_F(Processing, WhatCountsAsAWriteUpAndHowItsRecordingIsMeasured) {
  struct Case {
    const char* name;
    std::optional<std::string> started, ended;
    std::optional<double> last_line_end;
    const char* status;
    double processing_time;
    double factor;  // 1/24 when the write-up does not count
  };
  const double none = 1.0 / 24.0;
  const Case cases[] = {
      {"exactly 60 s is too short", "2026-07-20T10:00:00Z", "2026-07-20T10:01:00Z", {}, "completed", 6, none},
      {"60.5 s counts", "2026-07-20T10:00:00Z", "2026-07-20T10:01:00.500Z", {}, "completed", 6.05, 0.1},
      {"unreadable times: the last line's end", "yesterday", "2026-07-20T10:01:00Z", 120.0, "completed", 12, 0.1},
      {"one time missing: the last line's end", {}, "2026-07-20T10:01:00Z", 200.0, "completed", 20, 0.1},
      {"neither times nor lines", "x", "y", {}, "completed", 20, none},
      {"an end before the start is dropped, whatever the lines say", "2026-07-20T10:05:00Z", "2026-07-20T10:00:00Z", 300.0,
       "completed", 30, none},
      {"a write-up not completed", "2026-07-20T10:00:00Z", "2026-07-20T10:10:00Z", {}, "failed", 60, none},
      {"no processing time", "2026-07-20T10:00:00Z", "2026-07-20T10:10:00Z", {}, "completed", 0, none},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A write-up left from the case before would enter the median. The rows that name a meeting go
    // before the meetings themselves.
    exec("DELETE FROM summary_processes; DELETE FROM transcripts; DELETE FROM meetings;");
    const std::string id = "m" + std::to_string(++n);
    meeting(id, c.started, c.ended);
    if (c.last_line_end) line(id, 0, *c.last_line_end);
    write_up(id, c.processing_time, c.status);
    // A tolerance, since a quotient such as 6.05 / 60.5 need not be the exact double nearest to
    // 0.1.
    EXPECT_NEAR(outcome_real_time_factor(pool()), c.factor, 1e-12);
  }
}

TEST_F(Processing, OnlyTheTwentyNewestWriteUpsCount) {
  // 21 older write-ups of 0.9, then 20 newer of 0.1: over all 41 the median would be 0.9.
  for (int i = 0; i < 41; ++i) {
    const std::string id = "m" + std::to_string(i);
    meeting_of(id, 100);
    // Every recording lasts 100 s, so 90 gives a factor of 0.9 and 10 gives 0.1. The later calls
    // carry the newer updated_at, which puts the 0.1 group among the newest twenty.
    write_up(id, i < 21 ? 90 : 10);
  }
  EXPECT_DOUBLE_EQ(outcome_real_time_factor(pool()), 0.1);
}

TEST_F(Processing, AnUnknownMeetingIsNotFound) {
  // Called directly, as info() would turn the error into an exception.
  auto got = get_processing_info(pool(), &secrets_, "nope");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Session not found");
}

TEST_F(Processing, TheEstimateWithoutHistoryIsTheLengthOverTwentyFour) {
  meeting_of("hour", 3600);
  meeting_of("day", 1440);
  EXPECT_DOUBLE_EQ(info("hour").estimate_seconds, 150.0);
  EXPECT_DOUBLE_EQ(info("day").estimate_seconds, 60.0);
  // No times, no lines and no folder: the length is 0 and so is the estimate, without an error.
  meeting("none");
  EXPECT_DOUBLE_EQ(info("none").estimate_seconds, 0.0);
  EXPECT_DOUBLE_EQ(info("none").duration, 0.0);
}

TEST_F(Processing, AnswerCarriesEveryKeyWithNullsForWhatIsAbsent) {
  meeting_of("m", 600, "import");
  run("INSERT INTO meeting_markers (id, meeting_id, t, created_at) VALUES ('k1', 'm', 5, '2026-07-20T10:00:00Z'), "
      "('k2', 'm', 9, '2026-07-20T10:00:00Z')");
  // Comparing the whole object catches a key that is added, lost or renamed, and one left out
  // where null is expected. The estimate is 600 / 24 = 25.
  const nlohmann::json j = info("m");
  EXPECT_EQ(j, nlohmann::json::parse(R"({"title": "Title m", "duration": 600.0, "markerCount": 2, "imported": true, "tag": null,
      "ruleDestination": null, "estimateSeconds": 25.0, "transcribedUntil": null, "audioDuration": null, "failureReason": null,
      "partial": false, "deferred": false})"));
}

TEST_F(Processing, TheTagsRuleNamesItsDestination) {
  meeting_of("plain", 100);
  meeting_of("named", 100), tag("named", "Sales");
  meeting_of("nameless", 100), tag("nameless", "Ops");
  meeting_of("unused", 100), tag("unused", "Idle");
  destination("w1", "https://hooks.example/sales", "CRM", "sales");  // the tag in another case
  // A destination without a name is shown by its URL.
  destination("w2", "https://hooks.example/ops", std::nullopt, "Ops");
  // A disabled destination is passed over, while the meeting keeps its tag in the answer.
  destination("w3", "https://hooks.example/idle", "Off", "Idle", false);

  // Without a tag no lookup is made, so no secret store is needed.
  auto plain = get_processing_info(pool(), nullptr, "plain");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->tag, std::nullopt);
  EXPECT_EQ(plain->rule_destination, std::nullopt);
  EXPECT_EQ(info("named").rule_destination, "CRM");
  EXPECT_EQ(info("nameless").rule_destination, "https://hooks.example/ops");
  EXPECT_EQ(info("unused").tag, "Idle");
  EXPECT_EQ(info("unused").rule_destination, std::nullopt);
}

// A write-up still pending outranks the import, here with its status in capitals, while a
// completed one does not. Both "import" and "watch" count as imported sources; "recording" does
// not.
TEST_F(Processing, ImportedOnlyWhenNoEarlierStatusWordApplies) {
  meeting_of("writing", 100, "import");
  write_up("writing", 0, "PENDING");
  meeting_of("done", 100, "import");
  write_up("done", 5, "completed");
  meeting_of("watch", 100, "watch");
  meeting_of("recorded", 100);
  EXPECT_FALSE(info("writing").imported);
  EXPECT_TRUE(info("done").imported);
  EXPECT_TRUE(info("watch").imported);
  EXPECT_FALSE(info("recorded").imported);
}

TEST_F(Processing, CoverageGivesTheReasonAndWhetherTheRestCanWait) {
  struct Case {
    const char* name;
    std::optional<std::string> note;
    std::optional<std::string> reason;
    bool deferred;
  };
  const Case cases[] = {
      {"no note: the default reason, resumable", std::nullopt, "The transcription stopped before the end of the recording.", true},
      {"an engine error", "The transcriber stopped with an error: gpu lost", "The transcriber stopped with an error: gpu lost", false},
      {"audio still waiting", "3 pieces of audio were still waiting to be transcribed when the recording ended.",
       "3 pieces of audio were still waiting to be transcribed when the recording ended.", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m" + std::to_string(++n);
    meeting_of(id, 300);
    // Each case leaves the same gap, 100 s covered of 300 s, so only the note can change the
    // reason and whether the rest can wait.
    coverage(id, 300, 100, c.note);
    const auto got = info(id);
    EXPECT_TRUE(got.partial);
    EXPECT_EQ(got.failure_reason, c.reason);
    EXPECT_EQ(got.deferred, c.deferred);
    EXPECT_EQ(got.transcribed_until, 100.0);
    EXPECT_EQ(got.audio_duration, 300.0);
  }
  meeting_of("whole", 300);
  // A gap of 5 s at the end still counts as whole, and the stored error is then not reported
  // either.
  coverage("whole", 300, 295, "The transcriber stopped with an error: late");
  EXPECT_FALSE(info("whole").partial);
  EXPECT_EQ(info("whole").failure_reason, std::nullopt);
}

TEST_F(Processing, ACloudJobInFlightHidesTheGapAndEstimatesByTheAudio) {
  meeting_of("five", 100);  // the timeline says 100 s; the audio 300 s
  // On its own this row is a partial transcript with an engine error, 10 s covered of 300 s; the
  // claim below is what hides it.
  coverage("five", 300, 10, "The transcriber stopped with an error: x");
  meeting_of("ten", 600);   // no audio: the timeline's length
  auto five = cloud::jobs::FlightGuard::begin("five");
  auto ten = cloud::jobs::FlightGuard::begin("ten");
  // Both claims must be held before the answers are read, or the estimates would come from the
  // usual factor.
  ASSERT_TRUE(five && ten);
  const auto a = info("five");
  // The two estimates fit 30 s plus a fifth of the length: 30 + 300 / 5 = 90 here and 30 + 600 / 5
  // = 150 for "ten". The timeline's 100 s would have given 50.
  EXPECT_DOUBLE_EQ(a.estimate_seconds, 90.0);
  EXPECT_FALSE(a.partial);
  EXPECT_FALSE(a.deferred);
  EXPECT_EQ(a.failure_reason, std::nullopt);
  EXPECT_EQ(a.transcribed_until, 10.0);
  EXPECT_DOUBLE_EQ(info("ten").estimate_seconds, 150.0);
  // Giving up the claim brings the gap back from the same rows, so it was only hidden and nothing
  // in the database had changed.
  five.reset();
  EXPECT_TRUE(info("five").partial);
}

}  // namespace
}  // namespace brisel_core::processing
