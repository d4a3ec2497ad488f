// The outcome job of a meeting through its life: attempts started, overtaken, ended, and left
// running by a previous run of the program.

#include "database/repositories/summary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "log/log.h"
#include "row_fixture.h"

namespace {
namespace summary_repository_test {

using namespace brisel_core::database;
using namespace std::chrono_literals;
using models::SummaryProcess;
using repositories::summary::SummaryProcessesRepository;
using row_test::ok;
using Processes = SummaryProcessesRepository;

// The text has to be a valid time, since the result is dereferenced without a check.
DateTimeUtc at(std::string_view text) { return *parse_db_time(text); }

// Starts each test with two meetings that have no summary row, and collects what the summary
// repository logs. The start time handed to create_or_reset_process identifies an attempt: the
// calls that end it pass the same time again, and a different one means that the attempt has been
// overtaken.
class SummaryRepository : public row_test::RowFixture {
 protected:
  void SetUp() override {
    RowFixture::SetUp();
    brisel_core::log::init("info");
    // The target filter keeps messages from other parts of the library out, so tests can compare
    // the whole list or its last entry. The sink holds a pointer to this fixture, which is why
    // TearDown has to remove it before the fixture is destroyed.
    brisel_core::log::set_sink([this](brisel_core::log::Level, std::string_view target, std::string_view message) {
      if (target == "brisel_core::database::repositories::summary") logged.emplace_back(message);
    });
    add_meeting("meeting-1");
    add_meeting("meeting-2");
  }
  void TearDown() override { brisel_core::log::set_sink({}); }

  // Throws when the row is missing, so the tests can read fields directly. Tests that expect no
  // row call get_summary_data themselves.
  SummaryProcess row(std::string_view meeting_id) {
    auto found = ok(Processes::get_summary_data(pool(), meeting_id));
    if (!found) throw std::runtime_error("no summary row for " + std::string(meeting_id));
    return *found;
  }

  // t1 has a fraction of a second and t2 has none, so the attempts are matched with both forms of
  // the stored time.
  const DateTimeUtc t1 = at("2026-07-20T10:00:00.250Z");
  const DateTimeUtc t2 = at("2026-07-20T10:05:00Z");
  // The JSON library keeps object keys sorted, so dump() gives the same text each time and can be
  // compared with the stored column.
  const nlohmann::json first_outcome = {{"title", "Weekly"}, {"points", {"a", "b"}}};
  std::vector<std::string> logged;
};

TEST_F(SummaryRepository, FirstAttemptCreatesAPendingRow) {
  EXPECT_EQ(ok(Processes::create_or_reset_process(pool(), "meeting-1", t1)), 1);
  const auto p = row("meeting-1");
  EXPECT_EQ(p.status, "PENDING");
  EXPECT_EQ(p.created_at, t1);
  EXPECT_EQ(p.updated_at, t1);
  EXPECT_EQ(p.start_time, t1);
  EXPECT_FALSE(p.result);
  EXPECT_FALSE(p.error);
  EXPECT_FALSE(p.result_backup);
  EXPECT_FALSE(p.result_backup_timestamp);
  EXPECT_EQ(p.chunk_count, 0);
  EXPECT_EQ(p.processing_time, 0.0);
  // Stored in the form the guards compare as text.
  auto conn = ok(pool().acquire());
  // Reads the column as raw text. The Z of the input has become +00:00 and the fraction is kept as
  // .250. The same moment spelled in another way would not equal it as text, and the attempt could
  // then not be ended.
  EXPECT_EQ(ok(conn->fetch_one<std::string>("SELECT start_time FROM summary_processes", {},
                                            [](const Row& r) { return r.text("start_time"); })),
            "2026-07-20T10:00:00.250+00:00");
  // The second message is expected on a first attempt too, where there is no outcome yet and
  // result_backup stays empty.
  EXPECT_EQ(logged, (std::vector<std::string>{"Creating or resetting summary process for meeting_id: meeting-1",
                                              "Backed up existing summary before regeneration for meeting_id: meeting-1"}));
  // A meeting without a row is an empty answer, not an error.
  EXPECT_FALSE(ok(Processes::get_summary_data(pool(), "meeting-2")));
}

TEST_F(SummaryRepository, SecondAttemptKeepsTheOutcomeAndBacksItUp) {
  ok(Processes::create_or_reset_process(pool(), "meeting-1", t1));
  ASSERT_TRUE(ok(Processes::update_process_completed(pool(), "meeting-1", t1, first_outcome, 4, 12.5)));
  // The end time comes from the clock at completion and cannot be known beforehand, so the row is
  // kept to compare with after the restart.
  const auto done = row("meeting-1");
  ok(Processes::create_or_reset_process(pool(), "meeting-1", t2));

  const auto p = row("meeting-1");
  EXPECT_EQ(p.status, "PENDING");
  EXPECT_EQ(p.result, first_outcome.dump());
  EXPECT_EQ(p.result_backup, first_outcome.dump());
  // The backup carries the start of the new attempt, t2, not the time the saved outcome was
  // completed.
  EXPECT_EQ(p.result_backup_timestamp, t2);
  EXPECT_EQ(p.updated_at, t2);
  EXPECT_EQ(p.start_time, t2);
  EXPECT_FALSE(p.error);
  // What only an ending writes stays until the new attempt ends.
  EXPECT_EQ(p.created_at, t1);
  EXPECT_EQ(p.end_time, done.end_time);
  EXPECT_EQ(p.chunk_count, 4);
  EXPECT_EQ(p.processing_time, 12.5);
}

TEST_F(SummaryRepository, OnlyTheCurrentPendingAttemptEnds) {
  // Sets up meeting-1 with an outcome from t1 and a running attempt from t2, and meeting-2 with an
  // attempt of the same start time. An update that forgot to filter by meeting would end both.
  ok(Processes::create_or_reset_process(pool(), "meeting-1", t1));
  ok(Processes::update_process_completed(pool(), "meeting-1", t1, first_outcome, 1, 1.0));
  ok(Processes::create_or_reset_process(pool(), "meeting-1", t2));
  ok(Processes::create_or_reset_process(pool(), "meeting-2", t2));

  // The overtaken attempt changes nothing, however it ends.
  EXPECT_FALSE(ok(Processes::update_process_completed(pool(), "meeting-1", t1, {{"late", true}}, 9, 9.0)));
  // The row now holds t2 as its start, so a call with t1 matches nothing. That is reported as
  // false inside a successful result, because losing to a newer attempt is not a database error.
  EXPECT_FALSE(ok(Processes::update_process_failed(pool(), "meeting-1", t1, "late failure")));
  EXPECT_FALSE(ok(Processes::update_process_cancelled(pool(), "meeting-1", t1)));
  EXPECT_EQ(row("meeting-1").status, "PENDING");
  EXPECT_EQ(row("meeting-1").result, first_outcome.dump());

  // Read before the call, this is the lower bound for the end time, which the repository takes
  // from the clock itself.
  const DateTimeUtc before = now_utc();
  EXPECT_TRUE(ok(Processes::update_process_failed(pool(), "meeting-1", t2, "model unreachable")));
  const auto failed = row("meeting-1");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "model unreachable");
  EXPECT_EQ(failed.result, first_outcome.dump());  // the previous outcome stays readable
  // The backup can go because the result column was never overwritten and still holds the previous
  // outcome.
  EXPECT_FALSE(failed.result_backup);
  EXPECT_FALSE(failed.result_backup_timestamp);
  ASSERT_TRUE(failed.end_time);
  EXPECT_GE(*failed.end_time, before);
  EXPECT_EQ(failed.updated_at, *failed.end_time);
  // Failing leaves the chunk count of the last completed attempt, 1, as it was.
  EXPECT_EQ(failed.chunk_count, 1);

  // An ended attempt cannot end again, in any way.
  EXPECT_FALSE(ok(Processes::update_process_failed(pool(), "meeting-1", t2, "again")));
  // The start time matches this time and the status does not. An ending needs both: the same start
  // and a row that is still pending.
  EXPECT_FALSE(ok(Processes::update_process_completed(pool(), "meeting-1", t2, first_outcome, 1, 1.0)));
  EXPECT_FALSE(ok(Processes::update_process_cancelled(pool(), "meeting-1", t2)));
  EXPECT_EQ(row("meeting-1").error, "model unreachable");

  // The other meeting's attempt with the same start time was never touched.
  EXPECT_EQ(row("meeting-2").status, "PENDING");
}

// The meeting takes the outcome's name in the write that completes it: a reader that sees the
// attempt completed (here a trigger, at the moment of that change) never sees the old title, and an
// overtaken attempt renames nothing.
TEST_F(SummaryRepository, CompletingWithANameRenamesTheMeetingInTheSameWrite) {
  // The trigger runs at the very moment the status changes and copies the title as it is then. For
  // the new title to show up there, the rename has to come before the status change in the
  // transaction; the other way round, this table would receive the old one.
  exec("CREATE TABLE seen (status TEXT, title TEXT);"
       "CREATE TRIGGER seen_on_completion AFTER UPDATE OF status ON summary_processes WHEN NEW.status = 'completed' BEGIN "
       "INSERT INTO seen SELECT NEW.status, title FROM meetings WHERE id = NEW.meeting_id; END;");
  // group_concat over no rows gives NULL, which COALESCE turns into an empty string. The separator
  // would reveal a second completion.
  auto seen = [&] {
    return ok(read_one<std::string>("SELECT COALESCE(group_concat(title, '|'), '') AS t FROM seen", {}, [](const Row& r) { return r.text("t"); }));
  };
  auto title = [&](std::string_view id) {
    return ok(read_one<std::string>("SELECT title FROM meetings WHERE id = ?", {id}, [](const Row& r) { return r.text("title"); }));
  };
  ok(Processes::create_or_reset_process(pool(), "meeting-1", t1));
  ok(Processes::create_or_reset_process(pool(), "meeting-1", t2));
  // t2 has replaced t1, so this call must leave no trace. Since the title is written before the
  // status, a rename without the attempt's own check would have to be rolled back.
  EXPECT_FALSE(ok(Processes::update_process_completed(pool(), "meeting-1", t1, first_outcome, 1, 1.0, "Stale name")));
  // "Weekly" is the title the meeting was created with.
  EXPECT_EQ(title("meeting-1"), "Weekly");
  EXPECT_TRUE(ok(Processes::update_process_completed(pool(), "meeting-1", t2, first_outcome, 1, 1.0, "Spring campaign budget")));
  // A single entry also shows that the stale call did not set the status to completed, even for a
  // moment.
  EXPECT_EQ(seen(), "Spring campaign budget");
  EXPECT_EQ(title("meeting-1"), "Spring campaign budget");
  // Without a name the title stays.
  ok(Processes::create_or_reset_process(pool(), "meeting-2", t1));
  EXPECT_TRUE(ok(Processes::update_process_completed(pool(), "meeting-2", t1, first_outcome, 1, 1.0)));
  EXPECT_EQ(title("meeting-2"), "Weekly");
}

TEST_F(SummaryRepository, CompletingWritesTheOutcomeOnce) {
  ok(Processes::create_or_reset_process(pool(), "meeting-1", t1));
  // Puts values into two columns that starting an attempt does not fill, to show that completing
  // clears the error and leaves the metadata alone.
  run("UPDATE summary_processes SET error = 'stale', metadata = 'm'");
  EXPECT_TRUE(ok(Processes::update_process_completed(pool(), "meeting-1", t1, first_outcome, 7, 3.25)));
  // The start time is still the right one, but the row is no longer pending. The different outcome
  // and numbers would show below if this call had written anything.
  EXPECT_FALSE(ok(Processes::update_process_completed(pool(), "meeting-1", t1, {{"second", 1}}, 8, 4.0)));

  const auto p = row("meeting-1");
  EXPECT_EQ(p.status, "completed");
  EXPECT_EQ(p.result, first_outcome.dump());
  EXPECT_EQ(p.chunk_count, 7);
  EXPECT_EQ(p.processing_time, 3.25);
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.metadata, "m");
  EXPECT_TRUE(p.end_time);
  // The outcome stays a string holding JSON text.
  const auto answer = nlohmann::json::parse(p.to_json());
  ASSERT_TRUE(answer["result"].is_string());
  // The outcome has to be parsed twice: once as part of the answer, and once more from the string
  // inside it.
  EXPECT_EQ(nlohmann::json::parse(answer["result"].get<std::string>()), first_outcome);
  EXPECT_EQ(answer["processing_time"], 3.25);
  // A missing backup is written as null and not left out. The lookup relies on that, because
  // operator[] on a const JSON object requires the key to exist.
  EXPECT_TRUE(answer["result_backup"].is_null());
}

TEST_F(SummaryRepository, CancellingKeepsTheLastOutcome) {
  ok(Processes::create_or_reset_process(pool(), "meeting-1", t1));
  ok(Processes::update_process_completed(pool(), "meeting-1", t1, first_outcome, 1, 1.0));
  ok(Processes::create_or_reset_process(pool(), "meeting-1", t2));
  // Cancelling ends the attempt the way a failure does: the result stays, the backup is dropped
  // and an error text is set, here a fixed one.
  EXPECT_TRUE(ok(Processes::update_process_cancelled(pool(), "meeting-1", t2)));
  const auto p = row("meeting-1");
  EXPECT_EQ(p.status, "cancelled");
  EXPECT_EQ(p.error, "Generation was cancelled by user");
  EXPECT_EQ(p.result, first_outcome.dump());
  EXPECT_FALSE(p.result_backup);
  EXPECT_FALSE(ok(Processes::update_process_cancelled(pool(), "meeting-1", t2)));
}

TEST_F(SummaryRepository, LowerCasePendingIsARunningAttempt) {
  // A row an older build wrote: "pending" in lower case.
  run("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, start_time) VALUES (?, 'pending', ?, ?, ?)",
      {"meeting-1", t1, t1, t1});
  // The second spelling, with one capital, shows that the case of the status is ignored altogether
  // and that the code does not just accept two known forms.
  run("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, start_time) VALUES (?, 'Pending', ?, ?, ?)",
      {"meeting-2", t1, t1, t1});
  EXPECT_TRUE(row("meeting-1").is_pending());
  EXPECT_TRUE(ok(Processes::update_process_completed(pool(), "meeting-1", t1, first_outcome, 1, 1.0)));
  EXPECT_FALSE(row("meeting-1").is_pending());
  // meeting-1 has completed by now, so meeting-2 is the one row left to fail.
  EXPECT_EQ(ok(Processes::fail_interrupted_attempts(pool())), 1);
  EXPECT_EQ(row("meeting-2").status, "failed");
}

TEST_F(SummaryRepository, StartingForAnUnknownMeetingFailsOnItsForeignKey) {
  const auto started = Processes::create_or_reset_process(pool(), "meeting-none", t1);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), DbError::Kind::Database);
  // This is SQLite's extended code: the general constraint error 19 plus 3 * 256 for the foreign
  // key. A plain result code would be 19.
  EXPECT_EQ(started.error().code(), 787);  // SQLITE_CONSTRAINT_FOREIGNKEY
  EXPECT_FALSE(ok(Processes::get_summary_data(pool(), "meeting-none")));
  // Only the line before the statement was logged.
  EXPECT_EQ(logged, (std::vector<std::string>{"Creating or resetting summary process for meeting_id: meeting-none"}));
}

TEST_F(SummaryRepository, AnOutcomeThatIsNotTextFailsBeforeAnyWrite) {
  ok(Processes::create_or_reset_process(pool(), "meeting-1", t1));
  // The byte E9 on its own is not valid UTF-8, and dump() throws on it. The repository has to turn
  // that exception into an error result.
  const nlohmann::json broken = {{"title", std::string("caf\xE9")}};  // Latin-1, not UTF-8
  const auto done = Processes::update_process_completed(pool(), "meeting-1", t1, broken, 1, 1.0);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display().rfind("encountered unexpected or invalid data: Failed to serialize result: ", 0), 0u)
      << done.error().display();
  EXPECT_EQ(row("meeting-1").status, "PENDING");
  // The failed call left the attempt open, so the same start time can still complete it with a
  // proper outcome.
  EXPECT_TRUE(ok(Processes::update_process_completed(pool(), "meeting-1", t1, first_outcome, 1, 1.0)));
}

TEST_F(SummaryRepository, StartUpFailsEveryPendingAttemptButListsOnlyRecentOnes) {
  const DateTimeUtc now = now_utc();
  add_meeting("meeting-3");
  add_meeting("meeting-4");
  // First created two days ago, restarted a minute before the program closed: the list reads
  // created_at, so it is not listed, but it is still failed.
  ok(Processes::create_or_reset_process(pool(), "meeting-1", now - 48h));
  ok(Processes::update_process_completed(pool(), "meeting-1", now - 48h, first_outcome, 1, 1.0));
  // Restarting moves the start time and keeps created_at at two days ago, which puts the row
  // outside the one-day window although its attempt is a minute old.
  ok(Processes::create_or_reset_process(pool(), "meeting-1", now - 1min));
  ok(Processes::create_or_reset_process(pool(), "meeting-2", now - 1h));
  ok(Processes::create_or_reset_process(pool(), "meeting-3", now - 2h));
  ok(Processes::create_or_reset_process(pool(), "meeting-4", now - 30min));
  // meeting-4 has ended, so it is neither listed nor failed again, and its own error text
  // survives.
  ok(Processes::update_process_failed(pool(), "meeting-4", now - 30min, "boom"));

  // The window is 86,400 s, one day. The oldest comes first: meeting-3 from two hours ago, then
  // meeting-2 from one hour ago.
  EXPECT_EQ(ok(Processes::interrupted_recent_meeting_ids(pool(), 86'400s)), (std::vector<std::string>{"meeting-3", "meeting-2"}));
  // Windows too large to subtract list every pending row, or none.
  EXPECT_EQ(ok(Processes::interrupted_recent_meeting_ids(pool(), std::chrono::seconds::max())).size(), 3u);
  // The smallest window is hugely negative and would put the limit far in the future, so no row is
  // recent enough. The subtraction must not overflow, which for signed numbers is undefined
  // behaviour.
  EXPECT_TRUE(ok(Processes::interrupted_recent_meeting_ids(pool(), std::chrono::seconds::min())).empty());

  EXPECT_EQ(ok(Processes::fail_interrupted_attempts(pool())), 3);
  for (const char* id : {"meeting-1", "meeting-2", "meeting-3"}) {
    const auto p = row(id);
    EXPECT_EQ(p.status, "failed") << id;
    EXPECT_EQ(p.error, "Summary generation was interrupted when the app closed. Generate it again to retry.") << id;
    EXPECT_FALSE(p.result_backup) << id;
    EXPECT_FALSE(p.result_backup_timestamp) << id;
    ASSERT_TRUE(p.end_time) << id;
    EXPECT_GE(*p.end_time, now) << id;
  }
  // The outcome from before the interruption is still readable after the attempt is failed.
  EXPECT_EQ(row("meeting-1").result, first_outcome.dump());
  EXPECT_EQ(row("meeting-4").error, "boom");

  // A second run finds nothing pending and changes nothing, so repeating the start-up step does no
  // harm.
  EXPECT_EQ(ok(Processes::fail_interrupted_attempts(pool())), 0);
  EXPECT_TRUE(ok(Processes::interrupted_recent_meeting_ids(pool(), 86'400s)).empty());
}

TEST_F(SummaryRepository, SavingAnOutcomeFromThePages) {
  auto meeting_updated_at = [&](std::string_view id) {
    auto conn = ok(pool().acquire());
    return ok(conn->fetch_one<DateTimeUtc>("SELECT updated_at FROM meetings WHERE id = ?", {id},
                                           [](const Row& r) { return r.time("updated_at"); }));
  };
  const nlohmann::json written = {{"markdown", "# Notes"}};

  // No meeting: nothing is written.
  EXPECT_FALSE(ok(Processes::update_meeting_summary(pool(), "meeting-none", written)));
  // The refused save must not leave a summary row behind for a meeting that does not exist.
  EXPECT_FALSE(ok(Processes::get_summary_data(pool(), "meeting-none")));
  EXPECT_EQ(logged.back(), "Attempted to save summary for a non-existent meeting_id: meeting-none");

  // A meeting without a row gets a completed one, with no attempt start.
  const DateTimeUtc before = meeting_updated_at("meeting-1");
  EXPECT_TRUE(ok(Processes::update_meeting_summary(pool(), "meeting-1", written)));
  auto p = row("meeting-1");
  EXPECT_EQ(p.status, "completed");
  EXPECT_EQ(p.result, written.dump());
  EXPECT_FALSE(p.start_time);
  EXPECT_GT(meeting_updated_at("meeting-1"), before);
  // One timestamp is used for both tables, so the meeting and its summary agree exactly.
  EXPECT_EQ(meeting_updated_at("meeting-1"), p.updated_at);
  EXPECT_EQ(logged.back(), "Successfully updated summary and timestamp for meeting_id: meeting-1");

  // A running attempt keeps running, with its error, and can still complete.
  ok(Processes::create_or_reset_process(pool(), "meeting-2", t1));
  // A pending row normally has no error, so one is put in by hand to see that saving leaves it
  // alone while the attempt runs.
  run("UPDATE summary_processes SET error = 'retrying' WHERE meeting_id = 'meeting-2'");
  EXPECT_TRUE(ok(Processes::update_meeting_summary(pool(), "meeting-2", written)));
  p = row("meeting-2");
  EXPECT_EQ(p.status, "PENDING");
  EXPECT_EQ(p.error, "retrying");
  EXPECT_EQ(p.result, written.dump());
  // The save did not change the start time or the status, so the running attempt can still end,
  // and its outcome then replaces the one saved from the pages.
  EXPECT_TRUE(ok(Processes::update_process_completed(pool(), "meeting-2", t1, first_outcome, 1, 1.0)));
  EXPECT_EQ(row("meeting-2").result, first_outcome.dump());

  // An ended attempt becomes completed and loses its error.
  ok(Processes::create_or_reset_process(pool(), "meeting-2", t2));
  ok(Processes::update_process_failed(pool(), "meeting-2", t2, "boom"));
  EXPECT_TRUE(ok(Processes::update_meeting_summary(pool(), "meeting-2", written)));
  p = row("meeting-2");
  EXPECT_EQ(p.status, "completed");
  EXPECT_FALSE(p.error);

  // A summary that cannot be written as text is refused with nothing changed.
  EXPECT_FALSE(ok(Processes::update_meeting_summary(pool(), "meeting-2", {{"x", std::string("\xFF")}})));
  // Text that is not UTF-8 is answered with false and a log line here, whereas
  // update_process_completed returns an error for it.
  EXPECT_EQ(row("meeting-2").result, written.dump());
  EXPECT_EQ(logged.back(), "Can't convert the json to string for saving to Database");
}

TEST_F(SummaryRepository, BothReadersAnswerTheSameRow) {
  ok(Processes::create_or_reset_process(pool(), "meeting-1", t1));
  const auto a = ok(Processes::get_summary_data(pool(), "meeting-1"));
  const auto b = ok(Processes::get_summary_data_for_meeting(pool(), "meeting-1"));
  ASSERT_TRUE(a && b);
  // Comparing the JSON covers all the fields it contains at once, without naming them.
  EXPECT_EQ(a->to_json(), b->to_json());
  EXPECT_FALSE(ok(Processes::get_summary_data_for_meeting(pool(), "meeting-2")));
}

TEST_F(SummaryRepository, AClosedPoolIsAnError) {
  pool().close();
  const auto failed = Processes::fail_interrupted_attempts(pool());
  ASSERT_FALSE(failed);
  // A closed pool has its own kind, so callers can tell it from an error reported by the database,
  // such as the foreign key failure above.
  EXPECT_EQ(failed.error().kind(), DbError::Kind::PoolClosed);
}

}  // namespace summary_repository_test
}  // namespace
