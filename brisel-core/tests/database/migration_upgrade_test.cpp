// Databases that already hold data are brought forward, or refused when their ledger does not
// match the program; a failing migration leaves nothing behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "database/migration_test_db.h"
#include "support/scratch_dir.h"

namespace brisel_core::database {
namespace {

using test::create_database;
using test::ledger_versions;
using test::migrations_through;
using test::must;
using test::rows;
using test::versions_of;
using test::with_ledger;

// migrations_through throws unless a migration with exactly this number exists, so the constant
// has to follow the list.
constexpr std::int64_t kMeSpeakerVersion = 20260720000000;

// Members are destroyed in reverse order, so db_ closes its connection before dir_ goes; swapping
// the two would take the folder object away from under an open database.
class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override { db_ = create_database(dir_.path() / "meeting_minutes.sqlite"); }

  test_support::ScratchDir dir_;
  std::unique_ptr<Connection> db_;
};

TEST_F(Upgrade, DatabaseThatStoppedAtTheMeSpeakerGainsTheRestInOrder) {
  must(run_migrations(*db_, migrations_through(kMeSpeakerVersion)));
  // meeting-2 leaves the optional columns NULL to show that the later migrations do not fill them.
  // The insert names neither diarization_status nor source, so the values read back for those two
  // are defaults or the migrations' work.
  must(db_->execute_script(
      "INSERT INTO meetings (id, title, created_at, updated_at, folder_path, platform) VALUES "
      "('meeting-1', 'Standup', '2026-07-21T09:00:00+00:00', '2026-07-21T09:30:00+00:00', '/m/1', 'zoom'), "
      "('meeting-2', 'Retro', '2026-07-22T15:00:00+00:00', '2026-07-22T16:00:00+00:00', NULL, NULL)"));

  must(run_migrations(*db_, migrations()));

  // ledger_versions reads in the order the rows were written, so a version that was skipped,
  // repeated or run out of order makes the lists differ.
  EXPECT_EQ(ledger_versions(*db_), versions_of(migrations()));
  EXPECT_EQ(rows(*db_, "SELECT id, title, folder_path, platform, diarization_status, source FROM meetings ORDER BY id"),
            (std::vector<std::string>{"meeting-1|Standup|/m/1|zoom|pending|recording",
                                      "meeting-2|Retro|NULL|NULL|pending|recording"}));
  EXPECT_EQ(rows(*db_, "SELECT id FROM speakers"), std::vector<std::string>{"speaker-me"});
}

struct Refusal {
  const char* what;
  const char* tamper;  // applied to the ledger of a database that stopped at the "me" speaker
  std::string expected;
};

TEST_F(Upgrade, LedgerThatDoesNotMatchTheProgramIsRefusedBeforeAnythingRuns) {
  // The zeroed checksum is 48 bytes long like a real one, so its content is what differs. Both
  // updated versions lie before kMeSpeakerVersion and so have a row to change; an UPDATE that
  // matched nothing would leave the ledger as it was, with nothing to refuse.
  const Refusal cases[] = {
      {"changed script", "UPDATE {ledger} SET checksum = zeroblob(48) WHERE version = 20250916100000",
       "migration 20250916100000 was previously applied but has been modified"},
      {"version from a later build",
       "INSERT INTO {ledger} (version, description, success, checksum, execution_time) "
       "VALUES (20991231000000, 'from a later build', TRUE, zeroblob(48), 1)",
       "migration 20991231000000 was previously applied but is missing in the resolved migrations"},
      {"half-applied version", "UPDATE {ledger} SET success = FALSE WHERE version = 20260719000000",
       "migration 20260719000000 is partially applied; fix it and remove its row from the " + std::string(kLedgerTable) +
           " table"},
  };
  must(run_migrations(*db_, migrations_through(kMeSpeakerVersion)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Outside a transaction SAVEPOINT opens one, so the runner is called with the tampering still
    // uncommitted, and the rollback that ends the case gives the next one an untouched ledger.
    must(db_->execute_script("SAVEPOINT refusal"));
    must(db_->execute_script(with_ledger(c.tamper)));
    // Taken after the tampering, because the second case adds a row of its own that must be in the
    // list compared afterwards.
    const auto ledger = ledger_versions(*db_);

    auto ran = run_migrations(*db_, migrations());
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().display(), c.expected);
    // The next version adds started_at: nothing may have been applied.
    EXPECT_EQ(ledger_versions(*db_), ledger);
    EXPECT_EQ(rows(*db_, "SELECT count(*) FROM pragma_table_info('meetings') WHERE name = 'started_at'"),
              std::vector<std::string>{"0"});
    // ROLLBACK TO undoes the changes but keeps the savepoint; RELEASE then removes it and ends the
    // transaction. Without it the next case would nest inside this one.
    must(db_->execute_script("ROLLBACK TO refusal; RELEASE refusal"));
  }
}

TEST_F(Upgrade, FailingMigrationLeavesNoneOfItsStatementsAndIsRetriedNextTime) {
  // Before its last statement fails, migration 2 has created a table and written to the one from
  // migration 1, so its rollback has to undo both a schema change and a row.
  const Migration broken[] = {
      {1, "make a", "CREATE TABLE a (x);"},
      {2, "fails midway", "CREATE TABLE b (x); INSERT INTO a VALUES (1); INSERT INTO nowhere VALUES (1);"},
  };
  auto ran = run_migrations(*db_, broken);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().display(), "while executing migration 2: error returned from database: (code: 1) no such table: nowhere");
  EXPECT_EQ(rows(*db_, "SELECT name FROM sqlite_master WHERE name IN ('a', 'b')"), std::vector<std::string>{"a"});
  EXPECT_EQ(rows(*db_, "SELECT count(*) FROM a"), std::vector<std::string>{"0"});
  // Version 2 has no row, not even one with success false, which would make the next run refuse it
  // as partially applied.
  EXPECT_EQ(ledger_versions(*db_), std::vector<std::string>{"1"});

  // broken[0] is reused so that its checksum still matches the ledger. Version 2 may come back
  // with another script because its failure recorded no checksum to compare with.
  const Migration fixed[] = {broken[0], {2, "fails midway", "CREATE TABLE b (x); INSERT INTO a VALUES (1);"}};
  must(run_migrations(*db_, fixed));
  EXPECT_EQ(ledger_versions(*db_), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(rows(*db_, "SELECT count(*) FROM a"), std::vector<std::string>{"1"});
}

// With no ledger the runner starts at the first migration, so the scripts meet tables that already
// exist and have to keep them, rows included, while adding the columns they lack.
TEST_F(Upgrade, OlderBackEndDatabaseWithoutLedgerKeepsItsRows) {
  // Written the way an older back end wrote its tables: no IF NOT EXISTS, its own layout.
  must(db_->execute_script(R"sql(
    CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    CREATE TABLE transcripts (id TEXT PRIMARY KEY, meeting_id TEXT NOT NULL, transcript TEXT NOT NULL, timestamp TEXT NOT NULL,
      summary TEXT, action_items TEXT, key_points TEXT, FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE);
    CREATE TABLE summary_processes (meeting_id TEXT PRIMARY KEY, status TEXT NOT NULL, created_at TEXT NOT NULL,
      updated_at TEXT NOT NULL, error TEXT, result TEXT, start_time TEXT, end_time TEXT, chunk_count INTEGER DEFAULT 0,
      processing_time REAL DEFAULT 0.0, metadata TEXT, FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE);
    CREATE TABLE transcript_chunks (meeting_id TEXT PRIMARY KEY, meeting_name TEXT, transcript_text TEXT NOT NULL,
      model TEXT NOT NULL, model_name TEXT NOT NULL, chunk_size INTEGER, overlap INTEGER, created_at TEXT NOT NULL,
      FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE);
    CREATE TABLE settings (id TEXT PRIMARY KEY, provider TEXT NOT NULL, model TEXT NOT NULL, whisperModel TEXT NOT NULL,
      groqApiKey TEXT, openaiApiKey TEXT, anthropicApiKey TEXT, ollamaApiKey TEXT);
    CREATE TABLE transcript_settings (id TEXT PRIMARY KEY, provider TEXT NOT NULL, model TEXT NOT NULL, whisperApiKey TEXT,
      deepgramApiKey TEXT, elevenLabsApiKey TEXT, groqApiKey TEXT, openaiApiKey TEXT);

    INSERT INTO meetings VALUES ('meeting-1', 'Kickoff', '2025-09-01 09:00:00', '2025-09-01 10:00:00');
    INSERT INTO transcripts VALUES ('transcript-1', 'meeting-1', 'Hello all', '00:00:01', NULL, NULL, NULL);
    INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result)
      VALUES ('meeting-1', 'completed', 't', 't', '{"a":1}');
    INSERT INTO transcript_chunks VALUES ('meeting-1', 'Kickoff', 'Hello all', 'ollama', 'llama', 4000, 200, 't');
    INSERT INTO settings VALUES ('1', 'ollama', 'llama', 'base', 'gq', 'oa', 'an', 'ol');
    INSERT INTO transcript_settings VALUES ('1', 'local', 'large', 'w', 'd', 'e', 'g', 'o');
  )sql"));

  must(run_migrations(*db_, migrations()));

  EXPECT_EQ(ledger_versions(*db_), versions_of(migrations()));
  EXPECT_EQ(rows(*db_, "SELECT id, title, created_at, updated_at, diarization_status, source FROM meetings"),
            std::vector<std::string>{"meeting-1|Kickoff|2025-09-01 09:00:00|2025-09-01 10:00:00|pending|recording"});
  // The old table has neither audio_start_time nor speaker_id, so reading them shows they were
  // added. quote() writes SQL NULL as NULL but the text 'NULL' with its quotes, which rows alone
  // would show alike.
  EXPECT_EQ(rows(*db_, "SELECT id, meeting_id, transcript, timestamp, quote(audio_start_time), quote(speaker_id) FROM transcripts"),
            std::vector<std::string>{"transcript-1|meeting-1|Hello all|00:00:01|NULL|NULL"});
  EXPECT_EQ(rows(*db_, "SELECT meeting_id, status, result, chunk_count, quote(result_backup) FROM summary_processes"),
            std::vector<std::string>{"meeting-1|completed|{\"a\":1}|0|NULL"});
  EXPECT_EQ(rows(*db_, "SELECT * FROM transcript_chunks"),
            std::vector<std::string>{"meeting-1|Kickoff|Hello all|ollama|llama|4000|200|t"});
  // SELECT * also fixes the number and order of columns: the eight old ones keep their places and
  // four new ones follow, NULL for the old row.
  EXPECT_EQ(rows(*db_, "SELECT * FROM settings"),
            std::vector<std::string>{"1|ollama|llama|base|gq|oa|an|ol|NULL|NULL|NULL|NULL"});
  EXPECT_EQ(rows(*db_, "SELECT * FROM transcript_settings"), std::vector<std::string>{"1|local|large|w|d|e|g|o"});
}

constexpr std::int64_t kBeforeTheSearchIndex = 20261229300000;

// While `armed`, the process kills itself at the next step of a statement: set once the index's
// build begins, so the kill lands inside the migration's transaction, after its first statements.
std::atomic<bool> armed{false};
// SQLite calls this as a statement starts to run. It just sets the flag and leaves the kill to the
// progress handler, so the process dies while the build is under way and not before it.
int arm_at_the_build(unsigned, void*, void* stmt, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql && std::string_view(sql).find("'rebuild'") != std::string_view::npos) armed = true;
  return 0;
}
// SIGKILL cannot be caught, so no destructor, rollback or commit runs. Returning 0 lets the
// statement go on; another value would interrupt it.
int kill_when_armed(void*) {
  if (armed) raise(SIGKILL);
  return 0;
}

// A library that already holds lines gains the search's index of them; a start killed while the
// index is being built leaves the library as it was, and the next start builds it whole.
TEST_F(Upgrade, TheSearchIndexIsBuiltForALibraryOnceWholeEvenAfterAKillMidway) {
  must(run_migrations(*db_, migrations_through(kBeforeTheSearchIndex)));
  std::string script = "BEGIN; INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 'T', '2026-01-01T00:00:00Z', 't');";
  for (int i = 0; i < 3000; ++i) {
    script += "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('l" + std::to_string(i) + "', 'm', 'line " +
              std::to_string(i) + (i % 7 == 0 ? " on the budget" : " of notes") + "', '00:00');";
  }
  must(db_->execute_script(script + "COMMIT;"));
  // A SQLite connection must not be carried across a fork, so the parent closes its own first and
  // opens another once the child is dead.
  db_.reset();

  const auto file = dir_.path() / "meeting_minutes.sqlite";
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  // The child leaves through _exit, which skips exit handlers and the buffered output copied from
  // the parent, and no destructor of the fixture runs on the shared folder.
  if (child == 0) {
    auto db = Connection::open(file.string(), {});
    if (!db) _exit(2);
    // Both hooks belong to this connection, so they go in before the migrations run on it. The
    // progress handler is called about every 100 virtual machine instructions.
    sqlite3_trace_v2((*db)->handle(), SQLITE_TRACE_STMT, arm_at_the_build, nullptr);
    sqlite3_progress_handler((*db)->handle(), 100, kill_when_armed, nullptr);
    (void)run_migrations(**db, migrations());
    _exit(3);  // the build ended without the kill
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // An exit by code fails here too: on Linux _exit(2) shows as status 512 and _exit(3) as 768,
  // telling a failed open from a build that was not killed.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with " << status;

  // Using the file again recovers it from its log and drops what was not committed, so the ledger
  // ends where it did before the child ran.
  db_ = must(Connection::open(file.string(), {}));
  EXPECT_EQ(ledger_versions(*db_), versions_of(migrations_through(kBeforeTheSearchIndex)));
  // The pattern also covers the helper tables a full-text table creates under its own name with a
  // suffix.
  EXPECT_EQ(rows(*db_, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'transcripts_text%'"), std::vector<std::string>{"0"});

  must(run_migrations(*db_, migrations()));
  EXPECT_EQ(ledger_versions(*db_), versions_of(migrations()));
  EXPECT_EQ(rows(*db_, "SELECT count(*) FROM transcripts_text WHERE transcripts_text MATCH '\"budget\"'"), std::vector<std::string>{"429"});
  must(db_->execute_script("INSERT INTO transcripts_text (transcripts_text) VALUES ('integrity-check')"));
}

// Central European time with its summer rule, so the repair is seen to use local time, across
// a change of day, a change of year and both sides of daylight saving.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

class TitleRepair : public Upgrade {
 protected:
  void SetUp() override {
    Upgrade::SetUp();
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", kZone, 1);
    tzset();
  }
  // TZ belongs to the whole process, so tests that run later would otherwise see this zone. A
  // variable that was not set is removed again, since an empty TZ is not the same as none.
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  std::optional<std::string> saved_tz_;
};

struct TitleCase {
  const char* title;
  const char* created_at;
  const char* expected;
};

TEST_F(TitleRepair, PlaceholderTitlesBecomeTheLocalCreationTime) {
  // A title counts as a placeholder when, apart from outer white space and case, it is the bare
  // phrase or the phrase in both brackets. The times are UTC, plus one hour in winter and two in
  // summer: 23:30 on Jan 3 becomes 00:30 on Jan 4, and 08:05 on Sep 30 becomes 10:05. Summer time
  // runs from the last Sunday of March to the last of October, so Mar 15 still gets one hour and
  // Oct 15 two.
  const TitleCase cases[] = {
      {"<add title here>", "2026-09-30T08:05:00+00:00", "Meeting - Sep 30, 10:05"},
      {"  ADD TITLE HERE ", "2026-01-03T23:30:00.123456789+00:00", "Meeting - Jan 4, 00:30"},
      {"<Add Title Here>\n", "2026-12-31 23:59:59", "Meeting - Jan 1, 00:59"},
      {"\tadd title here\r\n", "1790755500", "Meeting - Sep 30, 10:05"},  // Unix seconds
      {"<add title here>", "2461313.5", "Meeting - Sep 30, 02:00"},        // Julian day
      {"add title here", "2026-01-15T10:00:00Z", "Meeting - Jan 15, 11:00"},
      {"add title here", "2026-02-15T10:00:00Z", "Meeting - Feb 15, 11:00"},
      {"add title here", "2026-03-15T10:00:00Z", "Meeting - Mar 15, 11:00"},
      {"add title here", "2026-04-15T10:00:00Z", "Meeting - Apr 15, 12:00"},
      {"add title here", "2026-05-15T10:00:00Z", "Meeting - May 15, 12:00"},
      {"add title here", "2026-06-15T10:00:00Z", "Meeting - Jun 15, 12:00"},
      {"add title here", "2026-07-15T10:00:00Z", "Meeting - Jul 15, 12:00"},
      {"add title here", "2026-08-15T10:00:00Z", "Meeting - Aug 15, 12:00"},
      {"add title here", "2026-09-15T10:00:00Z", "Meeting - Sep 15, 12:00"},
      {"add title here", "2026-10-15T10:00:00Z", "Meeting - Oct 15, 12:00"},
      {"add title here", "2026-11-15T10:00:00Z", "Meeting - Nov 15, 11:00"},
      {"add title here", "2026-12-15T10:00:00Z", "Meeting - Dec 15, 11:00"},
      // Titles the user may have written, and a time that cannot be read, stay as they are.
      {"Meeting about <add title here>", "2026-09-30T08:05:00Z", "Meeting about <add title here>"},
      {"add title here please", "2026-09-30T08:05:00Z", "add title here please"},
      {"<add title here", "2026-09-30T08:05:00Z", "<add title here"},
      {"Quarterly review", "2026-09-30T08:05:00Z", "Quarterly review"},
      {"<add title here>", "not a time", "<add title here>"},
  };
  must(run_migrations(*db_, migrations_through(20261001030000)));
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Bound parameters carry tabs and line breaks as they are. The word in updated_at shows
    // whether the repair touched that column.
    must(db_->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, ?, ?, 'unchanged')",
                      {"meeting-" + std::to_string(i), cases[i].title, cases[i].created_at}));
    expected.push_back("meeting-" + std::to_string(i) + "|" + cases[i].expected + "|" + cases[i].created_at + "|unchanged");
  }

  must(run_migrations(*db_, migrations()));

  // Sorting by id would put meeting-10 before meeting-2; rowid keeps the order of insertion.
  EXPECT_EQ(rows(*db_, "SELECT id, title, created_at, updated_at FROM meetings ORDER BY rowid"), expected);
}

}  // namespace
}  // namespace brisel_core::database
