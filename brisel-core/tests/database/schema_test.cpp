// The schema that the migrations build on an empty database: its exact DDL against a reviewed
// listing, the ledger the runner leaves, and the contract the tables' keys, references and
// defaults keep for the repositories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "database/migration_test_db.h"
#include "support/golden.h"
#include "support/scratch_dir.h"

namespace brisel_core::database {
namespace {

using test::create_database;
using test::must;
using test::rows;
using test::with_ledger;

std::filesystem::path golden_path() { return test_support::source_file("brisel-core/tests/database/fixtures/schema.golden"); }

// Every object of sqlite_master but the ledger, in name order: a header line, then its SQL.
std::string schema_listing(Connection& db) {
  std::string out;
  // Indexes that SQLite makes for keys have no SQL text, hence the coalesce. Filtering on tbl_name
  // leaves out the ledger's own indexes along with its table, and sorting by name keeps the
  // listing the same when migrations create the objects in another order.
  for (const auto& entry : rows(db, with_ledger("SELECT type || ' ' || name || ' on ' || tbl_name || char(10) || "
                                                "coalesce(sql, '(made by SQLite)') FROM sqlite_master "
                                                "WHERE tbl_name <> '{ledger}' ORDER BY name"))) {
    out += entry + "\n\n";
  }
  return out;
}

// Blank lines inside the text are kept as empty entries, but a final line break adds none. Empty
// text gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Upper case and two digits a byte, as SQLite's hex() writes a blob, because the ledger test
// compares the two as text. The high half comes first: 0xAF gives A (10) and then F (15), and a
// 48-byte checksum gives 96 digits.
std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The initialiser of file_ reads dir_, so dir_ has to be declared above it, as members are
// initialised in that order. db_ stands last and is therefore destroyed first, closing the
// connection while the folder object still exists.
class FreshSchema : public ::testing::Test {
 protected:
  // A migration that fails throws out of SetUp through must, and GoogleTest then reports the
  // failure and skips the test body, so no test runs on half a schema.
  void SetUp() override {
    db_ = create_database(file_);
    must(run_migrations(*db_, migrations()));
  }

  test_support::ScratchDir dir_;
  std::filesystem::path file_ = dir_.path() / "meeting_minutes.sqlite";
  std::unique_ptr<Connection> db_;
};

TEST_F(FreshSchema, MatchesTheReviewedListing) {
  const std::string actual = schema_listing(*db_);
  const auto stored = test_support::golden_text(golden_path());
  const std::string expected = stored.value_or("");
  if (stored && actual == expected) return;

  // The whole listing goes to a file, so a deliberate schema change can be reviewed and copied in.
  const auto dump = std::filesystem::temp_directory_path() / "schema.golden.actual";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // failure message points to the file.
  std::ofstream(dump) << actual;
  const auto want = lines_of(expected);
  const auto got = lines_of(actual);
  for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    const std::string w = i < want.size() ? want[i] : "(end of listing)";
    const std::string g = i < got.size() ? got[i] : "(end of listing)";
    if (w != g) {
      ADD_FAILURE() << "schema differs at line " << i + 1 << "\n  expected: " << w << "\n  actual:   " << g
                    << "\nfull listing written to " << dump;
      return;
    }
  }
}

TEST_F(FreshSchema, LedgerHoldsEveryMigrationInOrder) {
  std::vector<std::string> expected;
  for (const auto& m : migrations()) {
    // The fields follow the query below: the 1 after the description is success, then come the
    // checksum's length in bytes and its digits. The last two are results of comparisons, because
    // run time and install time differ between runs and can be checked for range and form but not
    // for value.
    expected.push_back(std::to_string(m.version) + "|" + std::string(m.description) + "|1|48|" +
                       hex(migration_checksum(m.script)) + "|1|1");
  }
  // expected is built from the same list the runner used, so a migration lost from that list would
  // go unnoticed without a fixed count. Adding a migration means raising this number.
  ASSERT_EQ(expected.size(), 53u);
  // rowid is the order the rows were written; installed_on must be SQLite's current-time form.
  EXPECT_EQ(rows(*db_, with_ledger("SELECT version, description, success, length(checksum), hex(checksum), "
                                   "execution_time >= 0, installed_on = strftime('%Y-%m-%d %H:%M:%S', installed_on) "
                                   "FROM {ledger} ORDER BY rowid")),
            expected);
}

TEST_F(FreshSchema, HoldsOnlyTheUserSpeaker) {
  // The times are compared, not listed, as they depend on when the migration ran. The exact
  // one-row list also shows that no second speaker was added.
  EXPECT_EQ(rows(*db_, "SELECT id, display_name, quote(voiceprint), quote(embedding_model), created_at = updated_at, "
                       "created_at = strftime('%Y-%m-%d %H:%M:%S', created_at) FROM speakers"),
            std::vector<std::string>{"speaker-me|Me|NULL|NULL|1|1"});
}

TEST_F(FreshSchema, OpeningAgainAppliesNothing) {
  // installed_on and execution_time are read as well, since a migration run again and recorded
  // anew could leave version and checksum as they were.
  const auto ledger_sql = with_ledger("SELECT version, installed_on, hex(checksum), execution_time FROM {ledger}");
  const auto ledger = rows(*db_, ledger_sql);
  const auto schema = schema_listing(*db_);
  db_.reset();

  auto again = must(Connection::open(file_.string(), {}));
  must(run_migrations(*again, migrations()));
  // SQLite counts the rows inserted, updated or deleted since this connection opened, so 0 means
  // the second run wrote no row. Creating a table is not in that count, which is why the schema is
  // compared too.
  EXPECT_EQ(sqlite3_total_changes64(again->handle()), 0);
  EXPECT_EQ(rows(*again, ledger_sql), ledger);
  EXPECT_EQ(schema_listing(*again), schema);
}

// One meeting (m1) with a row in every table that can point at a meeting, a second meeting (m2)
// with one line, a speaker, a tag in another case than the rows that carry it, a destination and
// a delivery. Later columns are left to their defaults.
constexpr std::string_view kSeed = R"sql(
INSERT INTO tags (name, created_at) VALUES ('Work', 't');
INSERT INTO meetings (id, title, created_at, updated_at, tag) VALUES ('m1', 'A', 't', 't', 'work'), ('m2', 'B', 't', 't', NULL);
INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES ('s1', 'Ann', 't', 't');
INSERT INTO transcripts (id, meeting_id, transcript, timestamp, speaker_id) VALUES ('l1', 'm1', 'hi', '0', 's1'), ('l2', 'm2', 'yo', '0', 's1');
INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES ('m1', 'l1', 'hello', 's1', 't');
INSERT INTO quotes (id, meeting_id, line_id, start_seconds, end_seconds, text, created_at) VALUES ('q1', 'm1', 'l1', 0, 1, 'hi', 't');
INSERT INTO meeting_notes (meeting_id, created_at, updated_at) VALUES ('m1', 't', 't');
INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) VALUES ('m1', 'x', 'p', 'n', 't');
INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('m1', 'PENDING', 't', 't');
INSERT INTO cloud_jobs (meeting_id, created_at, updated_at) VALUES ('m1', 't', 't');
INSERT INTO meeting_consent (meeting_id, announced_at, region, language, wording, created_at) VALUES ('m1', 't', 'eu', 'en', 'w', 't');
INSERT INTO meeting_markers (id, meeting_id, t, created_at) VALUES ('k1', 'm1', 1, 't');
INSERT INTO meeting_gaps (id, meeting_id, t, duration, reason, created_at) VALUES ('g1', 'm1', 1, 2, 'call', 't');
INSERT INTO meeting_typed_notes (id, meeting_id, t, text, created_at) VALUES ('n1', 'm1', 1, 'note', 't');
INSERT INTO erasure_receipts (id, applied_at, mode) VALUES ('r1', 't', 'replace');
INSERT INTO meeting_erasures (meeting_id, receipt_id, applied_at, mode) VALUES ('m1', 'r1', 't', 'replace'), ('m2', 'r1', 't', 'replace');
INSERT INTO speaker_embeddings (id, speaker_id, meeting_id, embedding, embedding_model, created_at) VALUES ('e1', 's1', 'm1', x'00', 'mdl', 't');
INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at, auto_tag) VALUES ('w1', 'u', 's', '[]', 't', 't', 'WORK');
INSERT INTO webhook_deliveries (id, webhook_id, event_type, payload, created_at, updated_at, meeting_id) VALUES ('d1', 'w1', 'e', '{}', 't', 't', 'm1');
INSERT INTO dictionary (id, term, source, first_seen, last_seen) VALUES ('v1', 'Kubernetes', 'manual', 't', 't');
)sql";

// An empty query skips the check afterwards, as in the cases where the refusal is all there is to
// see. Empty statements leave the seed as it is, so that the query reads plain defaults.
struct ContractCase {
  const char* what;
  const char* statements;
  const char* error;  // empty: the statements succeed
  const char* query;  // what must hold afterwards
  std::vector<std::string> expected;
};

// Some counts rest on the seed. Deleting m1 leaves the line of m2, hence lines left 1, and the
// erasure row of m2, hence the filter on m1. The watch id is set without a WHERE, so m1 and m2 get
// the same one and collide. In the sample case e1 from the seed plus e2 and e3 make 3, because a
// unique index treats each NULL meeting as different. The tag cases work on Work, work and WORK,
// which the seed stores in three tables as one tag.
const ContractCase kContract[] = {
    {"deleting a meeting deletes what belongs to it", "DELETE FROM meetings WHERE id = 'm1'", "",
     "SELECT 'transcripts', count(*) FROM transcripts WHERE meeting_id = 'm1' "
     "UNION ALL SELECT 'edits', count(*) FROM transcript_edits UNION ALL SELECT 'quotes', count(*) FROM quotes "
     "UNION ALL SELECT 'notes', count(*) FROM meeting_notes UNION ALL SELECT 'chunks', count(*) FROM transcript_chunks "
     "UNION ALL SELECT 'outcome job', count(*) FROM summary_processes UNION ALL SELECT 'cloud job', count(*) FROM cloud_jobs "
     "UNION ALL SELECT 'consent', count(*) FROM meeting_consent UNION ALL SELECT 'markers', count(*) FROM meeting_markers "
     "UNION ALL SELECT 'gaps', count(*) FROM meeting_gaps UNION ALL SELECT 'typed notes', count(*) FROM meeting_typed_notes "
     "UNION ALL SELECT 'erasures', count(*) FROM meeting_erasures WHERE meeting_id = 'm1'",
     {"transcripts|0", "edits|0", "quotes|0", "notes|0", "chunks|0", "outcome job|0", "cloud job|0", "consent|0",
      "markers|0", "gaps|0", "typed notes|0", "erasures|0"}},
    {"deleting a meeting detaches voice samples and deliveries and keeps the receipt",
     "DELETE FROM meetings WHERE id = 'm1'", "",
     "SELECT 'sample', quote(meeting_id) FROM speaker_embeddings UNION ALL SELECT 'delivery', quote(meeting_id) "
     "FROM webhook_deliveries UNION ALL SELECT 'receipt', id FROM erasure_receipts "
     "UNION ALL SELECT 'lines left', count(*) FROM transcripts",
     {"sample|NULL", "delivery|NULL", "receipt|r1", "lines left|1"}},
    {"deleting a speaker deletes its samples and detaches lines and edits", "DELETE FROM speakers WHERE id = 's1'", "",
     "SELECT id, quote(speaker_id) FROM transcripts UNION ALL SELECT text, quote(speaker_id) FROM transcript_edits "
     "UNION ALL SELECT 'samples', count(*) FROM speaker_embeddings",
     {"l1|NULL", "l2|NULL", "hello|NULL", "samples|0"}},
    {"deleting a line deletes its edits and detaches its quotes", "DELETE FROM transcripts WHERE id = 'l1'", "",
     "SELECT 'edits', count(*) FROM transcript_edits UNION ALL SELECT text, quote(line_id) FROM quotes",
     {"edits|0", "hi|NULL"}},
    {"renaming a tag renames it in meetings and rules whatever their case", "UPDATE tags SET name = 'Projects' WHERE name = 'WORK'", "",
     "SELECT id, tag FROM meetings WHERE tag IS NOT NULL UNION ALL SELECT id, auto_tag FROM webhooks",
     {"m1|Projects", "w1|Projects"}},
    {"deleting a tag clears it in meetings and rules", "DELETE FROM tags", "",
     "SELECT id, quote(tag) FROM meetings UNION ALL SELECT id, quote(auto_tag) FROM webhooks",
     {"m1|NULL", "m2|NULL", "w1|NULL"}},
    {"deleting a webhook deletes its deliveries", "DELETE FROM webhooks", "", "SELECT count(*) FROM webhook_deliveries", {"0"}},
    {"deleting a receipt deletes its per-meeting rows only", "DELETE FROM erasure_receipts", "",
     "SELECT (SELECT count(*) FROM meeting_erasures), (SELECT count(*) FROM meetings)", {"0|2"}},
    {"a meeting cannot carry a tag that does not exist", "UPDATE meetings SET tag = 'nope' WHERE id = 'm2'",
     "FOREIGN KEY constraint failed", "", {}},
    {"a tag differing only in case is the same tag", "INSERT INTO tags (name, created_at) VALUES ('WORK', 't')",
     "UNIQUE constraint failed: tags.name", "", {}},
    {"a term differing only in case is the same term",
     "INSERT INTO dictionary (id, term, source, first_seen, last_seen) VALUES ('v2', 'KUBERNETES', 'dictation', 't', 't')",
     "UNIQUE constraint failed: dictionary.term", "", {}},
    {"two meetings cannot share a watch id", "UPDATE meetings SET watch_id = 'watch-1'",
     "UNIQUE constraint failed: meetings.watch_id", "", {}},
    {"two destinations cannot hold one tag, whatever its case",
     "INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at, auto_tag) VALUES ('w2', 'u', 's', '[]', 't', 't', 'work')",
     "UNIQUE constraint failed: webhooks.auto_tag", "", {}},
    {"any number of destinations may have no tag rule",
     "INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at) VALUES ('w2', 'u', 's', '[]', 't', 't'), "
     "('w3', 'u', 's', '[]', 't', 't')",
     "", "SELECT count(*) FROM webhooks WHERE auto_tag IS NULL", {"2"}},
    {"one voice sample per speaker and meeting",
     "INSERT INTO speaker_embeddings (id, speaker_id, meeting_id, embedding, embedding_model, created_at) VALUES ('e2', 's1', 'm1', x'01', 'mdl', 't')",
     "UNIQUE constraint failed: speaker_embeddings.speaker_id, speaker_embeddings.meeting_id", "", {}},
    {"samples without a meeting are not limited",
     "INSERT INTO speaker_embeddings (id, speaker_id, meeting_id, embedding, embedding_model, created_at) VALUES "
     "('e2', 's1', NULL, x'01', 'mdl', 't'), ('e3', 's1', NULL, x'02', 'mdl', 't')",
     "", "SELECT count(*) FROM speaker_embeddings WHERE speaker_id = 's1'", {"3"}},
    {"a Google connection row other than 1 is refused",
     "INSERT INTO google_calendar_connection VALUES ('2', 'a@b', 'at', 'rt', 'x', 's', 't')", "CHECK constraint failed", "", {}},
    {"a Microsoft connection row other than 1 is refused",
     "INSERT INTO microsoft_calendar_connection VALUES ('2', 'a@b', 'at', 'rt', 'x', 's', 't')", "CHECK constraint failed", "", {}},
    {"a local API row given only its id is off, on port 4757, without a key", "INSERT INTO local_api_settings DEFAULT VALUES", "",
     "SELECT id, enabled, port, quote(hashed_api_key), quote(key_created_at) FROM local_api_settings", {"1|0|4757|NULL|NULL"}},
    {"rows written without the later columns read their defaults", "", "",
     "SELECT 'consent', strict, participants FROM meeting_consent "
     "UNION ALL SELECT 'meeting', diarization_status, source FROM meetings WHERE id = 'm2' "
     "UNION ALL SELECT 'webhook', enabled || ' ' || send_consent, payload_mode FROM webhooks "
     "UNION ALL SELECT 'delivery', status || ' ' || attempt_count || '/' || max_attempts, payload_mode FROM webhook_deliveries "
     "UNION ALL SELECT 'outcome job', chunk_count, processing_time FROM summary_processes "
     "UNION ALL SELECT 'term', frequency, quote(misheard) FROM dictionary",
     {"consent|0|[]", "meeting|pending|recording", "webhook|1 1|metadata_only", "delivery|pending 0/5|metadata_only",
      "outcome job|0|0.0", "term|1|NULL"}},
};

TEST_F(FreshSchema, KeepsTheContractOfKeysReferencesAndDefaults) {
  // Loaded outside the savepoints, so that each rollback stops at the seed. Its parents come
  // first, since a reference that is not deferred is checked as its statement ends: tags before
  // meetings, meetings and speakers before transcripts.
  must(db_->execute_script(kSeed));
  for (const auto& c : kContract) {
    SCOPED_TRACE(c.what);
    // Each case starts from the seed: its changes are rolled back before the next.
    must(db_->execute_script("SAVEPOINT contract_case"));
    // SQLite enforces foreign keys per connection, so the cascades depend on this one having them
    // switched on.
    auto ran = db_->execute_script(c.statements);
    if (*c.error) {
      // A statement stopped by a constraint undoes its own changes but leaves the savepoint open,
      // so the rollback below works after a refusal as well.
      ASSERT_FALSE(ran.has_value());
      // A part of the message is enough, so the cases need not repeat the code and prefix that
      // display puts around SQLite's own text.
      EXPECT_NE(ran.error().display().find(c.error), std::string::npos) << ran.error().display();
    } else {
      ASSERT_TRUE(ran.has_value()) << ran.error().display();
    }
    if (*c.query) {
      EXPECT_EQ(rows(*db_, c.query), c.expected);
    }
    // ROLLBACK TO brings back the seed but leaves the savepoint in place; without RELEASE,
    // savepoints of the same name would pile up and the transaction opened by the first would last
    // through the later cases.
    must(db_->execute_script("ROLLBACK TO contract_case; RELEASE contract_case"));
  }
}

}  // namespace
}  // namespace brisel_core::database
