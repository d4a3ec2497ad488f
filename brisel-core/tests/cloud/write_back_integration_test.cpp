// The write-back of a finished cloud job into a meeting, on a real database file and meeting
// folder: the lines kept after the device's coverage, the coverage itself, transcripts.json, the
// events and hooks in order, the stored outcome with its title, and the recording of a failure.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <regex>

#include "cloud/jobs.h"
#include "cloud/run_outcome.h"
#include "database/migrator.h"
#include "database/repositories/summary.h"
#include "support/db_ok.h"
#include "support/scratch_dir.h"

namespace {
namespace write_back_integration_test {

using namespace brisel_core;
using cloud::jobs::JobEnv;
using cloud::jobs::JobOutput;
using database::repositories::summary::SummaryProcessesRepository;
using nlohmann::json;

using test_support::ok;

// What the job told the shell, in order: events by name, hook calls as "hook:<name>".
struct Journal {
  // Guards entries. Each method takes it for its whole body, and the readers hand back copies, so
  // a test can look through a result while other code still adds.
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> entries;
  void add(std::string name, json payload = {}) {
    std::lock_guard lock(mutex);
    entries.emplace_back(std::move(name), std::move(payload));
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    // Progress events share one name, so the stage is appended to tell them apart, as in
    // "retranscription-progress saving". The payload is const here, so a progress event has to
    // carry a text under "stage".
    for (const auto& [name, payload] : entries) out.push_back(name == "retranscription-progress" ? name + " " + payload["stage"].get<std::string>() : name);
    return out;
  }
  std::vector<json> payloads(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (const auto& [n, payload] : entries) {
      if (n == name) out.push_back(payload);
    }
    return out;
  }
};

// Holds a plain pointer to the fixture's journal, so the journal must outlive each host made over
// it.
struct JournalHost : host::Host {
  Journal* journal;
  std::filesystem::path data;
  JournalHost(Journal* j, std::filesystem::path d) : journal(j), data(std::move(d)) {}
  void emit(std::string_view name, const json& payload) override { journal->add(std::string(name), payload); }
  std::filesystem::path app_data_dir() const override { return data; }
  // Runs the work on the caller's thread before returning. What it records is therefore in the
  // journal by the time the call under test comes back, and the order the tests compare is fixed.
  void spawn_blocking(std::function<void()> work) override { work(); }
};

// One object serves both hook interfaces, so outcome hooks and job hooks land in the same journal
// and their order relative to each other and to the events can be checked.
struct JournalHooks : outcome::OutcomeHooks, cloud::jobs::JobHooks {
  Journal* journal;
  explicit JournalHooks(Journal* j) : journal(j) {}
  void outcome_written(std::shared_ptr<database::Pool>, std::string) override { journal->add("hook:outcome_written"); }
  void transcription_completed(std::shared_ptr<database::Pool>, std::string) override { journal->add("hook:transcription_completed"); }
};

cloud::ResultLine line(double start, double end, std::string text, std::optional<std::string> speaker = std::nullopt) {
  return {start, end, std::move(text), std::move(speaker)};
}

class WriteBack : public ::testing::Test {
 protected:
  // The tables have to exist before the meeting row goes in, and hooks must be set before
  // outcome_env() copies the pointer into the environment.
  void SetUp() override {
    database::PoolOptions options;
    options.connection.create = true;
    pool = ok(database::Pool::open((dir.path() / "db.sqlite").string(), options));
    auto conn = ok(pool->acquire());
    ok(database::run_migrations(*conn, database::migrations()));
    std::filesystem::create_directories(folder);
    run("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m1', 'Meeting', '2026-07-20T10:00:00+00:00', "
        "'2026-07-20T10:00:00+00:00', ?)",
        {folder.string()});
    hooks = std::make_shared<JournalHooks>(&journal);
    // JobEnv picks up the installed job hooks while it is being made, so they are put in just
    // before and taken out right after. Left in place, they would reach environments made later,
    // and EnvironmentKeepsTheHooksInstalledWhenItWasMade relies on starting without any.
    cloud::jobs::set_job_hooks(hooks);
    env = std::make_unique<JobEnv>(outcome_env());
    cloud::jobs::set_job_hooks(nullptr);
    // Replaces the speaker step with one that notes how much it was given and reports fixed counts
    // as success. The entry goes under the bare name "apply_speakers", among the events, which
    // shows where in the write-back the step runs.
    env->apply_speakers = [this](database::Pool&, std::string_view id, const std::vector<cloud::speakers::SpeakerLine>& lines,
                                 const std::vector<cloud::CloudSpeaker>& speakers, bool remember) {
      journal.add("apply_speakers", {{"meeting", id}, {"lines", lines.size()}, {"speakers", speakers.size()}, {"remember", remember}});
      return std::expected<cloud::speakers::ApplyCounts, std::string>(cloud::speakers::ApplyCounts{2, 1, 1});
    };
  }

  // Makes a new host on each call, but all of them write to the one journal. It copies hooks as it
  // is at that moment, so it is of use only once SetUp has filled it.
  outcome::OutcomeEnv outcome_env() {
    outcome::OutcomeEnv e;
    e.host = std::make_shared<JournalHost>(&journal, dir.path());
    e.hooks = hooks;
    return e;
  }

  std::int64_t run(std::string_view sql, std::initializer_list<database::Value> values = {}) {
    auto conn = ok(pool->acquire());
    return ok(conn->execute(sql, values));
  }
  // Reads the first column of the one row the query gives, whatever the column is called. A NULL
  // comes back as nullopt, which lets a test tell "not set" from 0. Types other than double are
  // read as text, so T is double or std::string.
  template <typename T>
  std::optional<T> scalar(std::string_view sql) {
    auto conn = ok(pool->acquire());
    return ok(conn->fetch_one<std::optional<T>>(sql, {}, [](const database::Row& row) -> database::DbResult<std::optional<T>> {
      if constexpr (std::is_same_v<T, double>) {
        return row.optional_real(row.column_name(0));
      } else {
        return row.optional_text(row.column_name(0));
      }
    }));
  }
  // Sorted by start time, so device lines and cloud lines come out interleaved as they were
  // spoken, not in the order they were inserted.
  std::vector<std::string> line_texts() {
    auto conn = ok(pool->acquire());
    return ok(conn->fetch_all<std::string>("SELECT transcript FROM transcripts WHERE meeting_id = 'm1' ORDER BY audio_start_time", {},
                                           [](const database::Row& row) { return row.text("transcript"); }));
  }
  // Ids count up from "device-1" within a test. They are fixed so that the expected
  // transcripts.json can name them. The duration is derived: 112 to 118.5 is stored as 6.5.
  void device_line(std::string_view text, double start, double end) {
    run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration) VALUES (?, 'm1', ?, "
        "'2026-07-20T10:00:00+00:00', ?, ?, ?)",
        {"device-" + std::to_string(++device_lines), text, start, end, end - start});
  }
  // Runs the write-back for m1 without a cancel token. The hint is the recording's duration as far
  // as it is known, and covered_from is the second up to which the device's own lines count. One
  // speaker, S1, is put in whatever the lines say, so apply_speakers sees one speaker even when a
  // line names S2.
  cloud::jobs::FinishReport finish(std::vector<cloud::ResultLine> lines, std::string outcome, double hint, double covered_from,
                                   std::optional<std::string> language = std::nullopt) {
    cloud::JobResult result{std::move(lines), std::move(outcome), {}};
    result.speakers.push_back(cloud::CloudSpeaker{.id = "S1", .seconds = 0, .embedding = {}, .embedding_model = ""});
    return cloud::jobs::finish(*env, pool, "m1", folder, JobOutput::from_result(std::move(result), hint), covered_from, language);
  }

  // The order of these members matters. folder is built from dir, so dir comes first. Destruction
  // runs backwards, so env, whose host and speaker step point at the journal and the fixture, goes
  // before the journal, and the pool goes before the directory its file is in.
  test_support::ScratchDir dir;
  std::filesystem::path folder = dir.path() / "meeting";
  std::shared_ptr<database::Pool> pool;
  Journal journal;
  std::shared_ptr<JournalHooks> hooks;
  std::unique_ptr<JobEnv> env;
  int device_lines = 0;
};

const std::string kOutcome = R"({"summary":"Budget agreed.","decisions":[],"actions":[]})";

// With the cut at 120, lines lying mostly before it are dropped: 117 to 121 has three seconds
// before and one after, 119 to 120.4 has one before and 0.4 after. 119.5 to 123 is kept. "That is
// all, for today!" goes because it repeats the device's line ending at 118.5, case and punctuation
// aside, while "We start now" stays although the device has the same words at 100 to 115. The
// blank line is dropped, and " the rest " is stored trimmed.
TEST_F(WriteBack, KeepsOnlyTheCloudLinesPastTheDevicesCoverageAndWritesEverythingInOrder) {
  device_line("we start now", 100, 115);
  device_line("that is all for today", 112, 118.5);
  run("UPDATE meetings SET transcription_covered_until = 120, transcription_error = 'Stopped early' WHERE id = 'm1'");

  auto report = finish({line(0, 10, "early words", "S1"), line(117, 121, "mostly before"), line(119, 120.4, "edge"),
                        line(119.5, 123, "straddles the cut", "S1"), line(123, 125, "That is all, for today!"), line(126, 128, "We start now"),
                        line(128, 129, "   "), line(130, 135, " the rest ", "S2")},
                       kOutcome, 0, 120, "da");
  // The streamed text is evaluated only when the expectation fails, which is when error holds a
  // value to dereference.
  EXPECT_FALSE(report.error) << *report.error;
  EXPECT_TRUE(report.transcript_saved);
  EXPECT_EQ(line_texts(), (std::vector<std::string>{"we start now", "that is all for today", "straddles the cut", "We start now", "the rest"}));
  // A kept line that crosses the cut has its start moved up to it, here from 119.5 to 120, so it
  // does not overlap the time the device covered.
  EXPECT_EQ(scalar<double>("SELECT audio_start_time FROM transcripts WHERE transcript = 'straddles the cut'"), 120.0);
  // The hint is 0, so the coverage comes from the end of the last line, 135.
  EXPECT_EQ(scalar<double>("SELECT transcription_covered_until FROM meetings"), 135.0);
  EXPECT_EQ(scalar<std::string>("SELECT transcription_error FROM meetings"), std::nullopt);

  // The transcript part is finished and announced before the outcome is stored, and the outcome's
  // hook runs before its event goes out.
  EXPECT_EQ(journal.names(), (std::vector<std::string>{"retranscription-progress saving", "apply_speakers", "retranscription-progress complete",
                                                        "retranscription-complete", "hook:transcription_completed", "hook:outcome_written",
                                                        "outcome-written"}));
  // segments_count is 3 because it counts the cloud lines stored by this job, not the five lines
  // now in the table.
  EXPECT_EQ(journal.payloads("retranscription-complete")[0],
            json::parse(R"({"meeting_id":"m1","meetingId":"m1","segments_count":3,"duration_seconds":135.0,"language":"da","mode":"rest"})"));
  EXPECT_EQ(journal.payloads("retranscription-progress")[0],
            json::parse(R"({"meeting_id":"m1","meetingId":"m1","stage":"saving","progress_percentage":80,"progressPercentage":80,"message":"Saving transcripts..."})"));
  EXPECT_EQ(journal.payloads("apply_speakers")[0], json::parse(R"({"meeting":"m1","lines":7,"speakers":1,"remember":true})"))
      << "every line with words goes to the speakers, kept or not";

  // The file holds every line, the device's included, by start time.
  std::ifstream in(folder / "transcripts.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // New lines get random ids and the times depend on the clock, so both are replaced by fixed
  // words before comparing. The device ids do not match the pattern and stay readable, which shows
  // that those lines kept their identity. A time with an offset other than +00:00 would not be
  // replaced and would fail the comparison.
  text = std::regex_replace(text, std::regex("transcript-[0-9a-f-]{36}"), "ID");
  text = std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\dT[0-9:.]+\+00:00)"), "TS");
  // The comparison is on the exact text, so key order, indentation and number form count too.
  // sequence_id runs from 0 over device and cloud lines together.
  const std::string golden = R"({
  "last_updated": "TS",
  "segments": [
    {
      "audio_end_time": 115.0,
      "audio_start_time": 100.0,
      "duration": 15.0,
      "id": "device-1",
      "sequence_id": 0,
      "text": "we start now",
      "timestamp": "TS"
    },
    {
      "audio_end_time": 118.5,
      "audio_start_time": 112.0,
      "duration": 6.5,
      "id": "device-2",
      "sequence_id": 1,
      "text": "that is all for today",
      "timestamp": "TS"
    },
    {
      "audio_end_time": 123.0,
      "audio_start_time": 120.0,
      "duration": 3.0,
      "id": "ID",
      "sequence_id": 2,
      "text": "straddles the cut",
      "timestamp": "TS"
    },
    {
      "audio_end_time": 128.0,
      "audio_start_time": 126.0,
      "duration": 2.0,
      "id": "ID",
      "sequence_id": 3,
      "text": "We start now",
      "timestamp": "TS"
    },
    {
      "audio_end_time": 135.0,
      "audio_start_time": 130.0,
      "duration": 5.0,
      "id": "ID",
      "sequence_id": 4,
      "text": "the rest",
      "timestamp": "TS"
    }
  ],
  "total_segments": 5,
  "version": "1.0"
})";
  EXPECT_EQ(text, golden);
  EXPECT_FALSE(std::filesystem::exists(folder / ".transcripts.json.tmp"));
}

// Stored coverage and hint are varied over the same three lines, which end at 50. A hint of 0 or
// -1 counts as unknown and gives 50, and a hint of 300 wins over the lines. A stored 500 stays,
// and a stored 10 rises to 50.
TEST_F(WriteBack, CoverageComesFromTheDurationOrTheLastLineAndNeverFalls) {
  struct Case {
    std::optional<double> stored;
    double hint;
    double expected;
  };
  // The blank last line is not stored but still reaches the coverage when no duration is known.
  const Case cases[] = {{std::nullopt, 300, 300}, {std::nullopt, 0, 50}, {std::nullopt, -1, 50}, {500, 0, 500}, {10, 0, 50}};
  for (const auto& c : cases) {
    // The cases share one meeting, so lines left from the case before would be counted in this
    // one.
    run("DELETE FROM transcripts");
    run("UPDATE meetings SET transcription_covered_until = ?", {c.stored});
    auto report = finish({line(0, 20, "one"), line(20, 42, "two"), line(42, 50, "")}, kOutcome, c.hint, c.stored.value_or(0));
    EXPECT_TRUE(report.transcript_saved);
    // With 500 seconds covered, all the lines lie before the cut and none is stored. With 10
    // covered, "one" runs from 0 to 20, half on each side of the cut, and is still kept.
    EXPECT_EQ(line_texts().size(), c.stored == 500 ? 0u : 2u);
    EXPECT_EQ(scalar<double>("SELECT transcription_covered_until FROM meetings"), c.expected) << c.hint;
  }
}

TEST_F(WriteBack, NoLinesStillClearsTheFailureAndAFailedOutcomeKeepsTheLines) {
  run("UPDATE meetings SET transcription_error = 'Stopped early'");
  auto empty = finish({}, kOutcome, 0, 0);
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(journal.payloads("retranscription-complete")[0]["segments_count"], 0);
  EXPECT_EQ(scalar<std::string>("SELECT transcription_error FROM meetings"), std::nullopt);
  // With neither a duration nor lines the coverage is written as 0, not left NULL.
  EXPECT_EQ(scalar<double>("SELECT transcription_covered_until FROM meetings"), 0.0);

  // A blank summary fails the outcome even though a decision is present. The lines were stored
  // before that step and are not undone, so the report carries an error and transcript_saved
  // together.
  auto no_summary = finish({line(0, 5, "kept")}, R"({"summary":"   ","decisions":[{"text":"d"}]})", 0, 0);
  EXPECT_EQ(no_summary.error, "The cloud returned no summary");
  EXPECT_TRUE(no_summary.transcript_saved);
  EXPECT_EQ(line_texts(), std::vector<std::string>{"kept"});
  EXPECT_EQ(scalar<std::string>("SELECT transcription_error FROM meetings"), std::nullopt);
  EXPECT_EQ(scalar<std::string>("SELECT status FROM summary_processes"), "failed");
  EXPECT_EQ(journal.payloads("outcome-failed").size(), 1u);
}

TEST_F(WriteBack, LinesThatCannotBeStoredEndTheWriteBackAtOnce) {
  // Without the meeting row the insert of the line is refused, which is the failure this test
  // needs.
  run("DELETE FROM meetings");
  auto report = finish({line(0, 5, "orphan")}, kOutcome, 0, 0);
  EXPECT_FALSE(report.transcript_saved);
  ASSERT_TRUE(report.error);
  // rfind with position 0 matches only at the start. The rest of the message is the database's own
  // text and is left open.
  EXPECT_EQ(report.error->rfind("Failed to insert transcript: ", 0), 0u) << *report.error;
  // No speakers, no completion and no outcome follow, although the job brought a usable summary.
  EXPECT_EQ(journal.names(), std::vector<std::string>{"retranscription-progress saving"});
}

TEST_F(WriteBack, ACancelledJobRollsItsLinesBack) {
  run("UPDATE meetings SET transcription_error = 'Stopped early'");
  sync::CancelToken cancel;
  cancel.cancel();
  cloud::JobResult result{{line(0, 5, "never kept")}, kOutcome, {}};
  // Calls finish directly because the fixture's helper takes no cancel token. The token is
  // cancelled beforehand, and the hint of 5 would have become the coverage, so the NULL checked
  // below shows that the meeting's own fields were left alone along with the lines.
  auto report = cloud::jobs::finish(*env, pool, "m1", folder, JobOutput::from_result(std::move(result), 5), 0, std::nullopt, &cancel);
  EXPECT_EQ(report.error, "Cancelled");
  EXPECT_FALSE(report.transcript_saved);
  EXPECT_TRUE(line_texts().empty());
  EXPECT_EQ(scalar<std::string>("SELECT transcription_error FROM meetings"), "Stopped early");
  EXPECT_EQ(scalar<double>("SELECT transcription_covered_until FROM meetings"), std::nullopt);
}

// Only the first heading is considered: "# Untitled" is refused as a placeholder and the search
// does not go on to "# Real name". A title in brackets is refused as well, and in both cases the
// meeting keeps its title.
TEST_F(WriteBack, StoredOutcomeTakesItsTitleFromTheFirstHeadingLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"# Weekly sync\nWe agreed.", "Weekly sync"},
      {"# Untitled\n# Real name", "Meeting"},
      {"# [Meeting title]\nx", "Meeting"},
      {"No heading here", "Meeting"},
  };
  for (const auto& [summary, title] : cases) {
    run("UPDATE meetings SET title = 'Meeting'");
    EXPECT_EQ(cloud::run::store_outcome(env->outcome, pool, "m1", json{{"summary", summary}}), std::nullopt);
    EXPECT_EQ(scalar<std::string>("SELECT title FROM meetings"), title) << summary;
    EXPECT_EQ(scalar<std::string>("SELECT status FROM summary_processes"), "completed");
    // The summary is stored whole, heading line included, under a "## Summary" heading. Comparing
    // with dump() works because json objects keep their keys sorted, so the text does not depend
    // on the order in which they were set.
    const json stored = {{"markdown", "## Summary\n" + summary + "\n"}, {"source", "cloud"}};
    EXPECT_EQ(scalar<std::string>("SELECT result FROM summary_processes"), stored.dump());
  }
  EXPECT_EQ(journal.payloads("outcome-written").size(), 4u);
  EXPECT_TRUE(std::filesystem::exists(folder / "meeting.md"));
}

TEST_F(WriteBack, ALocalWriteUpThatResetsTheRecordMidStoreWins) {
  // The row must exist beforehand: the trigger below fires on an update, and a first insert would
  // not set it off. The trigger changes only start_time, so it does not fire itself again.
  run("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES ('m1', 'completed', "
      "'2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00', '{\"markdown\":\"local\"}')");
  // Stands in for a local write-up that starts right after the cloud's reset: a newer start time.
  run("CREATE TRIGGER newer_write_up AFTER UPDATE OF status ON summary_processes WHEN NEW.status = 'PENDING' BEGIN "
      "UPDATE summary_processes SET start_time = '2099-01-01T00:00:00+00:00' WHERE meeting_id = NEW.meeting_id; END");
  // The store resets the record to PENDING, the trigger moves its start time, and the save then no
  // longer finds the attempt it began. The earlier result, the title and the journal stay as they
  // were.
  EXPECT_EQ(cloud::run::store_outcome(env->outcome, pool, "m1", json{{"summary", "# Cloud title\nx"}}),
            "The outcome was replaced while it was being saved");
  EXPECT_EQ(scalar<std::string>("SELECT status FROM summary_processes"), "PENDING");
  EXPECT_EQ(scalar<std::string>("SELECT result FROM summary_processes"), R"({"markdown":"local"})");
  EXPECT_EQ(scalar<std::string>("SELECT title FROM meetings"), "Meeting");
  EXPECT_TRUE(journal.names().empty());
}

// The same reason is returned, stored in the record and sent in the event. Once the meeting is
// gone the store already fails at its first step, so the journal still holds just the one event
// from before.
TEST_F(WriteBack, BlankSummaryFailsWithOneEventAndAGoneMeetingWithNone) {
  EXPECT_EQ(cloud::run::store_outcome(env->outcome, pool, "m1", json{{"summary", " \n "}}), "The cloud returned no summary");
  EXPECT_EQ(scalar<std::string>("SELECT error FROM summary_processes"), "The cloud returned no summary");
  EXPECT_EQ(journal.names(), std::vector<std::string>{"outcome-failed"});
  EXPECT_EQ(journal.payloads("outcome-failed")[0], json::parse(R"({"meetingId":"m1","error":"The cloud returned no summary"})"));

  run("DELETE FROM meetings");
  auto gone = cloud::run::store_outcome(env->outcome, pool, "m1", json{{"summary", "x"}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->rfind("Could not start saving the outcome: ", 0), 0u) << *gone;
  EXPECT_EQ(journal.names().size(), 1u) << "no further event";
}

// The record's attempt starts five seconds after the job, so failing with job_start does not match
// it. The meeting still gets the reason and both events go out. Without a start time the record is
// left alone too, and only the attempt's own start time turns it to failed. That call comes last
// because it ends the PENDING state the others check.
TEST_F(WriteBack, FailMeetingFailsOnlyTheAttemptTheJobStarted) {
  const auto job_start = database::now_utc();
  const auto newer = job_start + std::chrono::seconds(5);
  ok(SummaryProcessesRepository::create_or_reset_process(*pool, "m1", newer));
  const std::string reason = "Cancelled. The recording is saved on this device. Trying again sends the whole recording again.";

  cloud::jobs::fail_meeting(*env, *pool, "m1", reason, job_start);
  EXPECT_EQ(scalar<std::string>("SELECT status FROM summary_processes"), "PENDING") << "a newer write-up's attempt stays";
  EXPECT_EQ(scalar<std::string>("SELECT transcription_error FROM meetings"), reason);
  EXPECT_EQ(journal.names(), (std::vector<std::string>{"outcome-failed", "retranscription-error"}));
  const json expected_error = {{"meeting_id", "m1"}, {"meetingId", "m1"}, {"error", reason}};
  EXPECT_EQ(journal.payloads("retranscription-error")[0], expected_error);

  cloud::jobs::fail_meeting(*env, *pool, "m1", "later", std::nullopt);
  EXPECT_EQ(scalar<std::string>("SELECT status FROM summary_processes"), "PENDING");

  cloud::jobs::fail_meeting(*env, *pool, "m1", "its own", newer);
  EXPECT_EQ(scalar<std::string>("SELECT status FROM summary_processes"), "failed");
  EXPECT_EQ(scalar<std::string>("SELECT error FROM summary_processes"), "its own");
}

// SetUp leaves no job hooks installed, so the first environment is made without them and its call
// records nothing, even after they are installed. The second keeps them after they are taken out,
// so the single entry is its own. An environment made without hooks still holds an object that can
// be called.
TEST_F(WriteBack, EnvironmentKeepsTheHooksInstalledWhenItWasMade) {
  JobEnv before(outcome_env());
  cloud::jobs::set_job_hooks(hooks);
  before.hooks->transcription_completed(pool, "m1");
  JobEnv after(outcome_env());
  cloud::jobs::set_job_hooks(nullptr);
  after.hooks->transcription_completed(pool, "m1");
  EXPECT_EQ(journal.names(), std::vector<std::string>{"hook:transcription_completed"});
}

}  // namespace write_back_integration_test
}  // namespace
