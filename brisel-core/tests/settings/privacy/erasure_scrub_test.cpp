// Scrubbing a meeting's stored texts: one meeting that names Anna in every source it has, beside
// another meeting and deliveries that must not be touched.
#include "settings/privacy/erasure_scrub.h"

#include <gtest/gtest.h>

#include <map>

#include "crypto/random.h"
#include "database/row_fixture.h"

namespace {
namespace erasure_scrub_test {

using namespace brisel_core;
using namespace brisel_core::settings::privacy::erasure;
using database::row_test::ok;

// Meeting m1 names Anna in each kind of source, and the rest are near misses. Line l1 is her own,
// l2 is Bob's naming her twice, and l3 holds Annabel, which must not match. Deliveries d1 and d6
// belong to m1 by column, d2 by its payload alone, and d3 by its payload although its column says
// m2. In d4 a space follows the colon and d5 merely mentions m1 in a note, so neither is selected.
constexpr std::string_view kFixture = R"sql(
INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES ('spk-anna', 'Anna', 't', 't'), ('spk-bob', 'Bob', 't', 't');
INSERT INTO meetings (id, title, created_at, updated_at, calendar_attendees) VALUES
  ('m1', 'Call with Anna', '2026-05-01T10:00:00+00:00', 't', '[{"name": "Anna", "email": "anna@x.example"}]'),
  ('m2', 'Anna''s other call', '2026-05-02T10:00:00+00:00', 't', NULL);
INSERT INTO transcripts (id, meeting_id, transcript, timestamp, summary, speaker_id) VALUES
  ('l1', 'm1', 'I am Anna', '00:01', NULL, 'spk-anna'),
  ('l2', 'm1', 'Thanks Anna, and ANNA', '00:02', 'Anna spoke', 'spk-bob'),
  ('l3', 'm1', 'Annabel here', '00:03', NULL, NULL),
  ('l9', 'm2', 'Anna again', '00:01', NULL, NULL);
INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES
  ('m1', 'l1', 'Anna here', NULL, 't'), ('m1', 'l2', 'Anna edited', NULL, 't');
INSERT INTO quotes (id, meeting_id, line_id, start_seconds, end_seconds, speaker_name, text, created_at) VALUES
  ('q1', 'm1', 'l1', 1, 2, 'Anna', 'Anna quote', 't'),
  ('q2', 'm1', NULL, 3, 4, 'Anna', 'Anna said', 't');
INSERT INTO transcript_chunks (meeting_id, meeting_name, transcript_text, model, model_name, created_at) VALUES
  ('m1', 'Call with Anna', 'Anna and Anna', 'ollama', 'm', 't');
INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, result_backup, error, metadata) VALUES
  ('m1', 'completed', 't', 't', 'not json: Anna', '{"markdown": "Anna did it"}', 'Anna failed', '{"Anna": "key only"}');
INSERT INTO meeting_notes (meeting_id, notes_markdown, notes_json, created_at, updated_at) VALUES
  ('m1', 'Ask Anna', '{"type":"doc","content":[{"text":"Anna"}]}', 't', 't');
INSERT INTO meeting_typed_notes (id, meeting_id, t, text, created_at) VALUES ('n1', 'm1', 1.0, 'anna typed', 't');
INSERT INTO meeting_consent (meeting_id, announced_at, region, language, wording, created_at, participants) VALUES
  ('m1', 't', 'eu', 'en', 'w', 't', '[{"name":"Anna","agreed":true}]');
INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at) VALUES ('w', 'https://hook.example', 's', '[]', 't', 't');
INSERT INTO webhook_deliveries (id, webhook_id, event_type, payload, payload_hash, created_at, updated_at, meeting_id, response_body_snippet, last_error) VALUES
  ('d1', 'w', 'transcription.completed', '{"meeting_id":"m1","transcript_text":"Anna talked"}', 'old', 't', 't', 'm1', 'hello Anna', NULL),
  ('d2', 'w', 'outcome.created', '{"title":"Anna","meeting_id":"m1"}', 'old', 't', 't', NULL, NULL, NULL),
  ('d3', 'w', 'outcome.created', '{"meeting_id":"m1","x":"Anna"}', 'old', 't', 't', 'm2', NULL, NULL),
  ('d4', 'w', 'outcome.created', '{"meeting_id": "m1","x":"Anna"}', 'old', 't', 't', 'm2', NULL, NULL),
  ('d5', 'w', 'outcome.created', '{"note":"about m1","x":"Anna"}', 'old', 't', 't', NULL, NULL, NULL),
  ('d6', 'w', 'outcome.updated', '{"meeting_id":"m1"}', 'old', 't', 't', 'm1', NULL, 'Anna 500');
)sql";

// Every text column the scrub may touch, and the hashes, keyed "table.column.key".
constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
    {"meetings", "id, title, calendar_attendees"},
    {"transcripts", "id, transcript, summary, action_items, key_points"},
    {"transcript_edits", "line_id, text"},
    {"quotes", "id, text, speaker_name"},
    {"transcript_chunks", "meeting_id, transcript_text, meeting_name"},
    {"summary_processes", "meeting_id, result, result_backup, error, metadata"},
    {"meeting_notes", "meeting_id, notes_markdown, notes_json"},
    {"meeting_typed_notes", "id, text"},
    {"meeting_consent", "meeting_id, participants"},
    {"webhook_deliveries", "id, payload, payload_hash, response_body_snippet, last_error"},
};

// Loads the fixture afresh for each test and offers two tools: scrub runs the work on m1, and
// snapshot copies the watched columns so that states before and after can be compared.
class Scrubbing : public database::row_test::RowFixture {
 protected:
  // Create gives back an optional; dereferencing it relies on "Anna" being accepted as a name.
  const Needle anna = *Needle::create("Anna");

  // The base class must set up first, since the fixture rows need its database.
  void SetUp() override {
    RowFixture::SetUp();
    exec(kFixture);
  }

  // The first column listed for a table identifies the row, and the others become entries such as
  // "transcripts.l2.summary". A NULL is kept as an empty optional, so it stays distinct from an
  // empty text.
  std::map<std::string, std::optional<std::string>> snapshot() {
    std::map<std::string, std::optional<std::string>> out;
    auto c = ok(pool().acquire());
    for (const auto& [table, columns] : kColumns) {
      auto stmt = ok(c->prepare("SELECT " + std::string(columns) + " FROM " + std::string(table)));
      while (ok(stmt.step())) {
        const auto row = stmt.row();
        const std::string key = std::string(table) + "." + ok(row.text(row.column_name(0)));
        for (int i = 1; i < row.column_count(); ++i) out[key + "." + row.column_name(i)] = ok(row.optional_text(row.column_name(i)));
      }
    }
    return out;
  }

  // Returns the number of mentions, not of rows or columns. The skip set holds line ids whose rows
  // are to be left alone.
  std::uint64_t scrub(const IdSet& skip, ScrubMode mode) {
    auto c = ok(pool().acquire());
    return ok(scrub_sources(*c, "m1", skip, anna, mode));
  }
};

// The entries of `after` that differ from `before`.
std::map<std::string, std::optional<std::string>> changes(const std::map<std::string, std::optional<std::string>>& before,
                                                          const std::map<std::string, std::optional<std::string>>& after) {
  std::map<std::string, std::optional<std::string>> out;
  // Walks the later snapshot, so a row added in between makes at() throw, while a row that
  // disappeared would not be reported.
  for (const auto& [key, value] : after) {
    if (before.at(key) != value) out[key] = value;
  }
  return out;
}

std::size_t removed_in(const std::optional<std::string>& text) {
  std::size_t n = 0;
  // The step of 9 is the length of "[removed]", so the search goes on behind the match. A null
  // text counts as 0.
  for (std::size_t at = 0; text && (at = text->find("[removed]", at)) != std::string::npos; at += 9) ++n;
  return n;
}

// Counting has to predict exactly what changing does, so both run with the same skip set and must
// give the same number, with an unchanged snapshot in between.
TEST_F(Scrubbing, CountingChangesNothingAndCountsWhatChangingReplacesSourceBySource) {
  const auto before = snapshot();
  // Skipping l1 protects the line, its edit and the quote q1 taken from it.
  const IdSet own_lines = {"l1"};
  // The 24 is the sum of the sources listed below: 3 + 3 + 1 + 2 + 3 + 3 + 2 + 1 + 1 + 5.
  EXPECT_EQ(scrub(own_lines, ScrubMode::Counting), 24u);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(scrub(own_lines, ScrubMode::Changing), 24u);

  const auto changed = changes(before, snapshot());
  std::map<std::string, std::size_t> per_source;
  // The part of the key before the first dot is the table. A changed hash holds no placeholder and
  // adds 0, so deliveries come to 5: d1 twice, and d2, d3 and d6 once each.
  for (const auto& [key, value] : changed) per_source[key.substr(0, key.find('.'))] += removed_in(value);
  // Comparing per source catches errors that cancel out in the total, such as one mention too many
  // in quotes and one too few in notes.
  const std::map<std::string, std::size_t> expected_per_source = {
      {"meetings", 3},          {"transcripts", 3}, {"transcript_edits", 1}, {"quotes", 2},          {"transcript_chunks", 3},
      {"summary_processes", 3}, {"meeting_notes", 2}, {"meeting_typed_notes", 1}, {"meeting_consent", 1}, {"webhook_deliveries", 5},
  };
  EXPECT_EQ(per_source, expected_per_source);

  const std::string d1 = R"({"meeting_id":"m1","transcript_text":"[removed] talked"})";
  // The stored payload had title first; rewriting puts meeting_id before it. The hash must
  // therefore be taken from the rewritten text, not from the old member order.
  const std::string d2 = R"({"meeting_id":"m1","title":"[removed]"})";
  const std::string d3 = R"({"meeting_id":"m1","x":"[removed]"})";
  using T = std::optional<std::string>;
  // Lists the complete difference, so whatever is absent here must be unchanged: l1 and its edit
  // and quote, Annabel's line, the rows of m2, and deliveries d4 and d5.
  const std::map<std::string, T> expected = {
      {"meetings.m1.title", "Call with [removed]"},
      // JSON comes back compact with members by name; "anna@" matches, as "@" is no letter.
      {"meetings.m1.calendar_attendees", R"([{"email":"[removed]@x.example","name":"[removed]"}])"},
      {"transcripts.l2.transcript", "Thanks [removed], and [removed]"},
      {"transcripts.l2.summary", "[removed] spoke"},
      {"transcript_edits.l2.text", "[removed] edited"},
      // A quote without a line is not protected by the skip set.
      {"quotes.q2.text", "[removed] said"},
      {"quotes.q2.speaker_name", "[removed]"},
      {"transcript_chunks.m1.transcript_text", "[removed] and [removed]"},
      {"transcript_chunks.m1.meeting_name", "Call with [removed]"},
      // A result that is not JSON is scrubbed as plain text; a name that is only a member name stays.
      {"summary_processes.m1.result", "not json: [removed]"},
      {"summary_processes.m1.result_backup", R"({"markdown":"[removed] did it"})"},
      {"summary_processes.m1.error", "[removed] failed"},
      {"meeting_notes.m1.notes_markdown", "Ask [removed]"},
      {"meeting_notes.m1.notes_json", R"({"content":[{"text":"[removed]"}],"type":"doc"})"},
      {"meeting_typed_notes.n1.text", "[removed] typed"},
      {"meeting_consent.m1.participants", R"([{"agreed":true,"name":"[removed]"}])"},
      // Deliveries of the meeting, by column or by the compact member, another meeting's included;
      // each hash is that of the payload now stored.
      {"webhook_deliveries.d1.payload", d1},
      {"webhook_deliveries.d1.payload_hash", crypto::sha256_hex(d1)},
      {"webhook_deliveries.d1.response_body_snippet", "hello [removed]"},
      {"webhook_deliveries.d2.payload", d2},
      {"webhook_deliveries.d2.payload_hash", crypto::sha256_hex(d2)},
      {"webhook_deliveries.d3.payload", d3},
      {"webhook_deliveries.d3.payload_hash", crypto::sha256_hex(d3)},
      // Only the error held the name: the payload is written back as it was, with its hash.
      {"webhook_deliveries.d6.payload_hash", crypto::sha256_hex(R"({"meeting_id":"m1"})")},
      {"webhook_deliveries.d6.last_error", "[removed] 500"},
  };
  EXPECT_EQ(changed, expected);
}

// With an empty skip set, four more mentions count: one in line l1, one in its edit, and two in
// quote q1, its text and its speaker name. That makes 24 + 4 = 28.
TEST_F(Scrubbing, WithoutLinesToSkipThePersonsOwnRowsAreScrubbedToo) {
  EXPECT_EQ(scrub({}, ScrubMode::Counting), 28u);
  const auto before = snapshot();
  EXPECT_EQ(scrub({}, ScrubMode::Changing), 28u);
  const auto after = snapshot();
  EXPECT_EQ(after.at("transcripts.l1.transcript"), "I am [removed]");
  EXPECT_EQ(after.at("transcript_edits.l1.text"), "[removed] here");
  EXPECT_EQ(after.at("quotes.q1.text"), "[removed] quote");
  // Another meeting's own rows stay as they were.
  EXPECT_EQ(after.at("meetings.m2.title"), before.at("meetings.m2.title"));
  EXPECT_EQ(after.at("transcripts.l9.transcript"), "Anna again");
  // A second pass finds nothing, so running the scrub again is harmless to the count: the
  // placeholder does not match the name, and the member name left in the metadata is not counted.
  EXPECT_EQ(scrub({}, ScrubMode::Counting), 0u);
}

// Used as an unescaped LIKE pattern, m%_1 would also match mXY1, with % and _ standing for X and
// Y. The meeting column is NULL in all three new rows, so the payload text alone decides which are
// selected.
TEST_F(Scrubbing, AnIdHoldingLikeWildcardsSelectsOnlyItsOwnDeliveries) {
  exec(R"sql(
    INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m%_1', 'Weekly', 't', 't');
    INSERT INTO webhook_deliveries (id, webhook_id, event_type, payload, created_at, updated_at, meeting_id) VALUES
      ('e1', 'w', 'outcome.created', '{"meeting_id":"m%_1","x":"Anna"}', 't', 't', NULL),
      ('e2', 'w', 'outcome.created', '{"meeting_id":"mXY1","x":"Anna"}', 't', 't', NULL),
      ('e3', 'w', 'outcome.created', '{"meeting_id":"m1","x":"Anna"}', 't', 't', NULL);
  )sql");
  auto c = ok(pool().acquire());
  // Calls the delivery step by itself; the count of 1 shows that e2 and e3 were not even counted.
  EXPECT_EQ(ok(scrub_deliveries(*c, "m%_1", anna, ScrubMode::Changing)), 1u);
  const auto after = snapshot();
  EXPECT_EQ(after.at("webhook_deliveries.e1.payload"), R"({"meeting_id":"m%_1","x":"[removed]"})");
  EXPECT_EQ(after.at("webhook_deliveries.e2.payload"), R"({"meeting_id":"mXY1","x":"Anna"})");
  EXPECT_EQ(after.at("webhook_deliveries.e3.payload"), R"({"meeting_id":"m1","x":"Anna"})");
}

// The result counts mentions while the trigger counts updates: line l2 holds "Anna" and "ANNA",
// which gives 2 mentions but a single write. Replacing them one at a time would show 2 writes.
TEST_F(Scrubbing, AColumnWithTwoMentionsIsWrittenOnce) {
  // A trigger counts the writes to the transcript column.
  exec(R"sql(
    CREATE TABLE writes (n INTEGER);
    INSERT INTO writes VALUES (0);
    CREATE TRIGGER count_writes AFTER UPDATE OF transcript ON transcripts BEGIN UPDATE writes SET n = n + 1; END;
  )sql");
  auto c = ok(pool().acquire());
  // Naming just the transcript column leaves the mention in l2's summary out of the count.
  const ColumnSpec columns[] = {{"transcript"}};
  const std::string parameters[] = {"l2"};
  EXPECT_EQ(ok(scrub_table(*c, "transcripts", columns, "id = ?", parameters, std::nullopt, anna, ScrubMode::Changing)), 2u);
  EXPECT_EQ(ok(c->fetch_one<std::int64_t>("SELECT n FROM writes", {}, [](const database::Row& r) { return r.integer("n"); })), 1);
}

// Shows that scrub_sources does not undo its earlier writes when a later source fails. A caller
// that needs all or nothing must wrap the call in a transaction and roll it back.
TEST_F(Scrubbing, AValueThatIsNotTextFailsAndStopsTheLaterSources) {
  // The X'' literal stores a blob, which SQLite keeps as a blob even in a text column, so reading
  // it as text is an error.
  exec("UPDATE transcripts SET summary = X'416E6E61' WHERE id = 'l2'");
  auto c = ok(pool().acquire());
  EXPECT_FALSE(scrub_sources(*c, "m1", {}, anna, ScrubMode::Changing));
  // The meeting's own row came first and was written; the lines and everything after were not.
  const auto text_of = [&](std::string_view sql) {
    // Reads through the same connection that ran the scrub, so it sees what that connection wrote.
    return ok(c->fetch_one<std::string>(sql, {}, [](const database::Row& r) { return r.text("v"); }));
  };
  EXPECT_EQ(text_of("SELECT title AS v FROM meetings WHERE id = 'm1'"), "Call with [removed]");
  // The damaged value is in l2, yet l1 is unwritten as well, although the empty skip set would
  // have let it be scrubbed.
  EXPECT_EQ(text_of("SELECT transcript AS v FROM transcripts WHERE id = 'l1'"), "I am Anna");
  EXPECT_EQ(text_of("SELECT text AS v FROM meeting_typed_notes WHERE id = 'n1'"), "anna typed");
}

}  // namespace erasure_scrub_test
}  // namespace
