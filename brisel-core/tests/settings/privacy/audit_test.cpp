// The audit trail of one meeting: a fixture meeting with every kind of event read back as the
// pages receive it, and the fallbacks of times, counts and destinations that do not read.
#include "settings/privacy/audit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "database/row_fixture.h"

namespace {
namespace audit_test {

namespace fs = std::filesystem;
using namespace brisel_core;
using namespace brisel_core::settings::privacy::audit;
using nlohmann::json;

// Each test writes rows by SQL and reads the finished trail back as JSON. The database comes from
// the base class through exec() and pool(); the folder and the clock below supply the two inputs
// of a trail that are not rows.
class AuditTrail : public database::row_test::RowFixture {
 protected:
  // Stands for the meeting's folder: write() puts its path into the SQL, and a test that needs a
  // detected language places metadata.json here before it builds the trail.
  test_support::ScratchDir dir;
  // The time now when a creation time does not read.
  sync::ManualClock clock{sync::ManualClock::default_wall_start() + std::chrono::hours(24 * 100)};
  // The clock above as the trail prints it, so the two must be changed together. It lies before
  // the May 2026 times in the rows, so an event that falls back to now cannot be mistaken for one
  // that took a stored time.
  const std::string now_text = "2026-04-11T00:00:00+00:00";

  // Runs SQL in which :folder stands for the scratch folder's path as a quoted text. The argument
  // is taken by value because it is edited in place.
  void write(std::string sql) {
    // The 7 is the length of ":folder". The search starts from the front after each replacement
    // and ends when no mark is left, so SQL without one passes through unchanged.
    for (std::size_t at; (at = sql.find(":folder")) != std::string::npos;) sql.replace(at, 7, "'" + dir.path().string() + "'");
    // Foreign keys are switched off ahead of the rows, so a test may store a delivery whose
    // destination has no row, as d2 does with 'gone', and may insert tables in whatever order
    // reads best.
    exec("PRAGMA foreign_keys = OFF;" + sql);
  }
  // The trail of one meeting, or the array ["err", message] when it cannot be built, so that a
  // test can compare either outcome as one JSON value.
  json trail(std::string_view id) {
    auto built = build_trail(pool(), id, clock);
    if (!built) return json{"err", built.error()};
    // Parsing the text drops the order of keys within an object but keeps the order of events. A
    // test that cares about key order has to look at the text of trail_json itself.
    return json::parse(trail_json(*built));
  }
  // The events of one kind.
  json of_kind(std::string_view id, std::string_view kind) {
    json out = json::array();
    const json all = trail(id);
    // An error reply is handed back whole instead of being filtered. It has two elements, so it
    // equals neither "no events" nor "one event", and a failed call cannot pass for an empty
    // result. A real trail of two events is not caught here, since its first element is an object.
    if (!all.is_array() || (all.size() == 2 && all[0] == "err")) return all;
    for (const auto& event : all) {
      if (event["kind"] == kind) out.push_back(event);
    }
    return out;
  }
};

// Times in the three forms the database holds (space without offset, a fraction with +02:00,
// RFC 3339 with spaces around), events at equal instants in step order, a delivery named only in
// its payload whose destination was removed, and one named by its address.
TEST_F(AuditTrail, OneMeetingWithEveryKindOfEvent) {
  // The spaces around the language are there to be trimmed: the started event must say "da". The
  // temporary stream closes at the end of the statement, so the file is complete before the trail
  // reads it.
  std::ofstream(dir.path() / "metadata.json") << R"({"detected_summary_language":"  da "})";
  // Several rows are there to be ordered or left out. Receipt r2 is stored after r1 but applied an
  // hour earlier, so it must come first. Delivery d4 belongs to m2 by its column though its
  // payload names m1, so it must not appear: the payload's meeting_id counts for d2, whose column
  // is NULL. Delivery d3 has no delivered_at, and its created_at equals the delivered_at of d1,
  // which makes a tie at 10:51.
  write(R"sql(
    INSERT INTO meetings (id, title, created_at, updated_at, started_at, ended_at, source, platform, diarization_status, folder_path)
      VALUES ('m1', 'Sync', '2026-05-01T08:00:00Z', 't', '2026-05-01 09:00:00', '2026-05-01 12:00:00.250+02:00', 'import', 'zoom', 'completed', :folder),
             ('m2', 'Other', '2026-05-01T08:00:00Z', 't', NULL, NULL, 'recording', NULL, 'pending', NULL),
             ('m3', 'Alone', '2026-05-01T08:00:00Z', 't', NULL, NULL, 'recording', NULL, 'pending', NULL);
    INSERT INTO meeting_consent (meeting_id, announced_at, region, language, wording, created_at, strict, participants) VALUES
      ('m1', ' 2026-05-01T09:00:00+00:00 ', 'DK', 'da', 'w', 't', 1, '[{"name":"A","agreed":true},{"name":"B"},{"name":"C","agreed":"yes"}]');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_end_time) VALUES
      ('l1', 'm1', 'a', '2026-05-01T09:10:00Z', 12.5), ('l2', 'm1', 'b', '2026-05-01T09:20:00Z', 30.0);
    INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES
      ('m1', 'l1', 'A.', NULL, '2026-05-01T10:30:00+00:00'), ('m1', 'l2', NULL, 'spk', '2026-05-01T10:15:00+00:00');
    INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, end_time, processing_time) VALUES
      ('m1', 'Completed', 't', '2026-05-01T11:00:00+00:00', '2026-05-01T10:45:00.123456+00:00', 12.5);
    INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) VALUES ('m1', 'x', 'Builtin-AI', 'tiny', 't');
    INSERT INTO meeting_typed_notes (id, meeting_id, t, text, created_at) VALUES ('n1', 'm1', 1, 'a', 't'), ('n2', 'm1', 2, 'b', 't');
    INSERT INTO meeting_notes (meeting_id, notes_markdown, created_at, updated_at) VALUES ('m1', '  x ', 't', 't');
    INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at, name) VALUES
      ('w1', 'https://Hooks.Example.com/in', '', '[]', 't', 't', 'Team'), ('w2', 'localhost:9000', '', '[]', 't', 't', '  ');
    INSERT INTO webhook_deliveries (id, webhook_id, meeting_id, event_type, payload, payload_mode, status, attempt_count,
                                    response_status_code, created_at, updated_at, delivered_at) VALUES
      ('d1', 'w1', 'm1', 'outcome.created', '{"meeting_id":"m1","transcript":null,"consent":{}}', 'metadata_only', 'success', 1, 200,
       '2026-05-01T10:50:00+00:00', 't', '2026-05-01T10:51:00+00:00'),
      ('d2', 'gone', NULL, 'transcription.completed', '{"x":1,"meeting_id":"m1"}', 'full_content', 'pending', 0, NULL,
       '2026-05-01 10:55:00', 't', '2026-05-01T11:30:00Z'),
      ('d3', 'w2', 'm1', 'outcome.updated', 'not json', 'full_content', 'failed', 5, NULL, '2026-05-01T10:51:00+00:00', 't', NULL),
      ('d4', 'w1', 'm2', 'outcome.created', '{"meeting_id": "m1"}', 'metadata_only', 'success', 1, 200, '2026-05-01T10:00:00Z', 't', NULL);
    INSERT INTO erasure_receipts (id, applied_at, mode) VALUES ('r1', 't', 'replace'), ('r2', 't', 'deleteSessions');
    INSERT INTO meeting_erasures (meeting_id, receipt_id, applied_at, mode, lines_removed, mentions_replaced, held) VALUES
      ('m1', 'r1', '2026-05-02T08:00:00+00:00', 'replace', 0, 3, 0), ('m1', 'r2', '2026-05-02T07:00:00+00:00', 'deleteSessions', 0, 0, 1);
  )sql");
  // How the values come about: the end, 12:00:00.250 at +02:00, is 10:00:00.250 in UTC. One of
  // three participants agreed, since "yes" is not true. The lines reach 30.0, the larger
  // audio_end_time. The edits are one event at the later of their times, 10:30. Three notes were
  // merged: two typed ones and the non-blank Markdown. The outcome takes its end_time, 10:45, and
  // not its updated_at, 11:00.
  const json expected = json::parse(R"([
    {"at":"2026-05-01T09:00:00+00:00","kind":"started","detail":{"languages":["da"],"platform":"zoom","source":"import"}},
    {"at":"2026-05-01T09:00:00+00:00","kind":"consent","detail":{"agreed":1,"language":"da","participants":3,"region":"DK","strict":true}},
    {"at":"2026-05-01T10:00:00.250+00:00","kind":"transcribed","detail":{"coveredUntil":30.0,"diarization":"completed","failure":null,"lines":2,"model":null,"provider":null,"status":"complete"}},
    {"at":"2026-05-01T10:30:00+00:00","kind":"edited","detail":{"lines":2,"speakerChanges":1,"textCorrections":1}},
    {"at":"2026-05-01T10:45:00.123456+00:00","kind":"outcomeWritten","detail":{"model":"tiny","notesMerged":3,"onDevice":true,"provider":"Builtin-AI","seconds":12.5,"status":"completed"}},
    {"at":"2026-05-01T10:51:00+00:00","kind":"outcomeSent","detail":{"attempts":1,"consentIncluded":true,"destination":"Team","event":"outcome.created","host":"hooks.example.com","sent":"withTranscript","status":"success","statusCode":200,"trigger":null}},
    {"at":"2026-05-01T10:51:00+00:00","kind":"outcomeSent","detail":{"attempts":5,"consentIncluded":false,"destination":"localhost","event":"outcome.updated","host":"localhost","sent":"withTranscript","status":"failed","statusCode":null,"trigger":null}},
    {"at":"2026-05-01T10:55:00+00:00","kind":"outcomeSent","detail":{"attempts":0,"consentIncluded":false,"destination":"A destination that was removed","event":"transcription.completed","host":null,"sent":"textOnly","status":"pending","statusCode":null,"trigger":null}},
    {"at":"2026-05-02T07:00:00+00:00","kind":"erased","detail":{"held":true,"linesRemoved":0,"mentionsReplaced":0,"mode":"deleteSessions","receiptId":"r2"}},
    {"at":"2026-05-02T08:00:00+00:00","kind":"erased","detail":{"held":false,"linesRemoved":0,"mentionsReplaced":3,"mode":"replace","receiptId":"r1"}}
  ])");
  // For deliveries, a payload that parses decides what was sent by its keys, even when their
  // values are null or empty: d1 has "transcript" and "consent", so it counts as withTranscript
  // with consent despite metadata_only, while d2 has neither and is textOnly despite full_content.
  // The payload of d3 does not parse, so its mode decides. The pending d2 stands at its
  // created_at, 10:55, although it has a delivered_at.
  EXPECT_EQ(trail("m1"), expected);
  // The text as sent: keys of each event in order, "at" with +00:00, details sorted.
  auto built = build_trail(pool(), "m1", clock);
  // Stops the test here on an error, because the next check dereferences the result.
  ASSERT_TRUE(built);
  EXPECT_TRUE(trail_json(*built).starts_with(
      R"([{"at":"2026-05-01T09:00:00+00:00","kind":"started","detail":{"languages":["da"],"platform":"zoom","source":"import"}},)"));

  // A meeting with its row alone: one event; no row: refused.
  EXPECT_EQ(trail("m3"), json::parse(R"([{"at":"2026-05-01T08:00:00+00:00","kind":"started","detail":{"languages":[],"platform":null,"source":"recording"}}])"));
  // The extra parentheses keep the comma inside the braces from being taken as one between macro
  // arguments.
  EXPECT_EQ(trail("nope"), (json{"err", "Session not found"}));
}

// Meeting a has no readable time to fall back on, and meeting b has a good start, so the same
// unreadable consent time, 'soon', ends at now in one and at the start in the other.
TEST_F(AuditTrail, TimesThatDoNotReadFallBack) {
  // A time that is present but unreadable is treated differently from one that is absent. The
  // outcome of a has an end_time that does not read, and its good updated_at is not used in its
  // place; the outcome of b has NULL there and does take updated_at. In the same way, the delivery
  // of a does not turn to its readable created_at when delivered_at says 'never'.
  write(R"sql(
    INSERT INTO meetings (id, title, created_at, updated_at, started_at, folder_path) VALUES
      ('a', 't', 'yesterday', 't', NULL, :folder), ('b', 't', '2026-05-01T08:00:00Z', 't', '2026-05-01T09:00:00Z', NULL);
    INSERT INTO meeting_consent (meeting_id, announced_at, region, language, wording, created_at) VALUES
      ('a', 'soon', 'US', 'en', 'w', 't'), ('b', 'soon', 'US', 'en', 'w', 't');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('la', 'a', 'x', '0');
    INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES ('a', 'la', 'y', NULL, 'later');
    INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, end_time) VALUES
      ('a', 'completed', 't', '2026-05-01T11:00:00Z', 'at some point'), ('b', 'Completed', 't', '2026-05-01T11:00:00Z', NULL);
    INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at) VALUES ('w', 'http://exa mple.com', '', '[]', 't', 't');
    INSERT INTO webhook_deliveries (id, webhook_id, meeting_id, event_type, payload, status, created_at, updated_at, delivered_at) VALUES
      ('d', 'w', 'a', 'outcome.created', '{}', 'success', '2026-05-01T10:00:00Z', 't', 'never');
    INSERT INTO erasure_receipts (id, applied_at, mode) VALUES ('r', 't', 'replace');
    INSERT INTO meeting_erasures (meeting_id, receipt_id, applied_at, mode) VALUES ('a', 'r', '', 'replace');
  )sql");
  // Meeting a: no creation time that reads, so every event without a readable time of its own is
  // at the time now, in step order; the folder has no metadata.json.
  const json a = trail("a");
  // The checks below index up to a[5], so a trail of another length must end the test here.
  ASSERT_EQ(a.size(), 7u) << a;
  for (const auto& event : a) EXPECT_EQ(event["at"], now_text) << event;
  EXPECT_EQ(a[0]["detail"]["languages"], json::array());
  std::vector<std::string> kinds;
  for (const auto& event : a) kinds.push_back(event["kind"]);
  // With every time equal, this order comes from the steps alone. It also makes a[5] the delivery
  // that the next two checks read.
  EXPECT_EQ(kinds, (std::vector<std::string>{"started", "consent", "transcribed", "edited", "outcomeWritten", "outcomeSent", "erased"}));
  EXPECT_EQ(a[5]["detail"]["destination"], "http://exa mple.com");  // no host in its address: the address itself
  EXPECT_EQ(a[5]["detail"]["host"], "http://exa mple.com");

  // Meeting b: consent at the start; "Completed" without an end time at updated_at.
  EXPECT_EQ(of_kind("b", "consent")[0]["at"], "2026-05-01T09:00:00+00:00");
  EXPECT_EQ(of_kind("b", "outcomeWritten")[0]["at"], "2026-05-01T11:00:00+00:00");
  // The stored status is "Completed"; the trail gives it in lower case.
  EXPECT_EQ(of_kind("b", "outcomeWritten")[0]["detail"]["status"], "completed");
}

// Each case starts from one bare meeting, adds the rows of its setup and compares the detail of
// the one event kind it is about.
TEST_F(AuditTrail, CountsProvidersAndTranscriptionStates) {
  struct Case {
    std::string_view setup;
    std::string_view kind;
    json detail;  // null: no event of that kind
  };
  // Rules the cases pin down: participants that are missing or not a list count as 0, with agreed
  // null and not 0. A blank transcription error without lines gives no event; a real one gives
  // "failed", its text untrimmed; with a line stored the status is "complete" and the failure is
  // still reported. A processing time of 0 or of text gives null seconds, an empty model name
  // gives null, and blank Markdown is not a merged note.
  const Case cases[] = {
      {"INSERT INTO meeting_consent (meeting_id, announced_at, region, language, wording, created_at) VALUES ('m', 't', 'US', 'en', 'w', 't')",
       "consent", json::parse(R"({"agreed":null,"language":"en","participants":0,"region":"US","strict":false})")},
      {"INSERT INTO meeting_consent (meeting_id, announced_at, region, language, wording, created_at, participants) VALUES "
       "('m', 't', 'US', 'en', 'w', 't', '[{\"name\":\"A\",\"agreed\":true},{\"name\":\"B\"}]')",
       "consent", json::parse(R"({"agreed":1,"language":"en","participants":2,"region":"US","strict":false})")},
      {"INSERT INTO meeting_consent (meeting_id, announced_at, region, language, wording, created_at, participants) VALUES "
       "('m', 't', 'US', 'en', 'w', 't', '{\"name\":\"A\"}')",
       "consent", json::parse(R"({"agreed":null,"language":"en","participants":0,"region":"US","strict":false})")},
      {"UPDATE meetings SET transcription_error = '  ' WHERE id = 'm'", "transcribed", nullptr},
      {"UPDATE meetings SET transcription_error = ' engine crashed' WHERE id = 'm'", "transcribed",
       json::parse(R"({"coveredUntil":null,"diarization":"pending","failure":" engine crashed","lines":0,"model":null,"provider":null,"status":"failed"})")},
      {"UPDATE meetings SET transcription_error = 'cut short' WHERE id = 'm';"
       "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('l', 'm', 'x', '0')",
       "transcribed",
       json::parse(R"({"coveredUntil":null,"diarization":"pending","failure":"cut short","lines":1,"model":null,"provider":null,"status":"complete"})")},
      {"INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, processing_time) VALUES ('m', 'RUNNING', 't', 't', 0);"
       "INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) VALUES ('m', 'x', 'OLLAMA', '', 't')",
       "outcomeWritten", json::parse(R"({"model":null,"notesMerged":0,"onDevice":null,"provider":"OLLAMA","seconds":null,"status":"running"})")},
      {"INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, processing_time) VALUES ('m', 'failed', 't', 't', 'slow');"
       "INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) VALUES ('m', 'x', 'Claude', 'c', 't');"
       "INSERT INTO meeting_notes (meeting_id, notes_markdown, created_at, updated_at) VALUES ('m', '   ', 't', 't')",
       "outcomeWritten", json::parse(R"({"model":"c","notesMerged":0,"onDevice":false,"provider":"Claude","seconds":null,"status":"failed"})")},
      {"INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at, name) VALUES ('w', 'https://h.example', '', '[]', 't', 't', NULL);"
       "INSERT INTO webhook_deliveries (id, webhook_id, meeting_id, event_type, payload, payload_mode, created_at, updated_at) VALUES "
       "('d', 'w', 'm', 'outcome.created', '{oops', 'metadata_only', 't', 't')",
       "outcomeSent",
       json::parse(R"({"attempts":0,"consentIncluded":false,"destination":"h.example","event":"outcome.created","host":"h.example","sent":"textOnly","status":"pending","statusCode":null,"trigger":null})")},
      {"INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at) VALUES ('w', 'https://h.example', '', '[]', 't', 't');"
       "INSERT INTO webhook_deliveries (id, webhook_id, meeting_id, event_type, payload, created_at, updated_at) VALUES "
       "('d', 'w', 'm', 'transcription.completed', '{\"transcript_text\":null,\"consent\":1}', 't', 't')",
       "outcomeSent",
       json::parse(R"({"attempts":0,"consentIncluded":true,"destination":"h.example","event":"transcription.completed","host":"h.example","sent":"withTranscript","status":"pending","statusCode":null,"trigger":null})")},
  };
  for (const auto& c : cases) {
    // The cases share one database and reuse ids such as 'w' and 'd', so the rows of the case
    // before must go first. With foreign keys off, deleting the meeting takes nothing else with
    // it, hence the list of tables; a new case that writes to another table must add it here.
    exec("PRAGMA foreign_keys = OFF; DELETE FROM meetings; DELETE FROM meeting_consent; DELETE FROM transcripts; DELETE FROM summary_processes;"
         "DELETE FROM transcript_chunks; DELETE FROM meeting_notes; DELETE FROM webhook_deliveries; DELETE FROM webhooks;"
         "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 't', '2026-05-01T08:00:00Z', 't');");
    write(std::string(c.setup));
    // Filtered by kind because the meeting's row alone already yields a started event.
    const json events = of_kind("m", c.kind);
    if (c.detail.is_null()) {
      EXPECT_EQ(events, json::array()) << c.setup;
    } else {
      // An error reply has two elements and stops here with its message printed. The assertion
      // ends the whole test, so the cases after a failing one do not run.
      ASSERT_EQ(events.size(), 1u) << c.setup << "\n" << events;
      EXPECT_EQ(events[0]["detail"], c.detail) << c.setup;
    }
  }
}

// The region is stored as a blob, which SQLite keeps as a blob even in a text column. The call
// must then fail as a whole instead of returning a trail without its consent event. The unreadable
// announced_at is not the cause: the consent cases above have the same 't' and still give an
// event.
TEST_F(AuditTrail, ARequiredColumnOfAnotherTypeFailsTheWholeCall) {
  write(R"sql(
    INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 't', '2026-05-01T08:00:00Z', 't');
    INSERT INTO meeting_consent (meeting_id, announced_at, region, language, wording, created_at) VALUES ('m', 't', X'00', 'en', 'w', 't');
  )sql");
  const json reply = trail("m");
  // Checks the shape before reply[1] is read as a string. After that just the beginning of the
  // message is compared, which leaves the wording of the underlying cause free.
  ASSERT_TRUE(reply.is_array() && reply.size() == 2 && reply[0] == "err") << reply;
  EXPECT_TRUE(reply[1].get<std::string>().starts_with("Failed to load the audit trail: ")) << reply;
}

// The answer has three values: true for on the device, false for elsewhere, and nullopt when the
// name does not settle it, which the trail shows as a null onDevice, as in the OLLAMA case above.
// "custom-openai" gives nullopt while "OpenAI" gives false, so containing a known name is not
// enough.
TEST(AuditProviders, ByLowerCaseName) {
  // The first entry spells out its type so that the plain braced entries after it can take the
  // same one.
  for (auto [name, local] : {std::pair<std::string_view, std::optional<bool>>{"BUILTIN-AI", true}, {"localLlama", true}, {"local-llama", true},
                             {"OpenAI", false}, {"gemini", false}, {"OpenRouter", false}, {"Ollama", std::nullopt},
                             {"custom-openai", std::nullopt}, {"", std::nullopt}}) {
    EXPECT_EQ(provider_on_device(name), local) << name;
  }
}

// Whatever is wrong with metadata.json, the answer is no language and not an error: a blank or
// non-string value, a missing key, a top level that is not an object, text that is not JSON, or no
// file at all.
TEST(AuditLanguage, OnlyANonBlankString) {
  test_support::ScratchDir dir;
  // A file of nullopt means that metadata.json does not exist, which is a different case from one
  // with unusable content.
  struct Case {
    std::optional<std::string_view> file;
    std::optional<std::string> language;
  };
  const Case cases[] = {
      {R"({"detected_summary_language":" de\n"})", "de"}, {R"({"detected_summary_language":"  "})", std::nullopt},
      {R"({"detected_summary_language":7})", std::nullopt}, {R"({"other":"de"})", std::nullopt},
      {R"(["de"])", std::nullopt},                          {"{not json", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears what the previous case wrote, without which the last case would find a file. In the
    // first case there is nothing to remove, which fs::remove does not treat as an error.
    fs::remove(dir.path() / "metadata.json");
    // The stream is a temporary, so the text is written out and the file closed before
    // detected_language opens it.
    if (c.file) std::ofstream(dir.path() / "metadata.json") << *c.file;
    EXPECT_EQ(detected_language(dir.path()), c.language) << c.file.value_or("(no file)");
  }
}

}  // namespace audit_test
}  // namespace
