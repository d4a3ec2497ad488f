// The row records: how each field kind reads a stored value, and the JSON every record writes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "database/models/calendar_connection.h"
#include "database/models/dictation_entry.h"
#include "database/models/dictionary_entry.h"
#include "database/models/json_writer.h"
#include "database/models/local_api_settings.h"
#include "database/models/meeting.h"
#include "database/models/setting.h"
#include "database/models/speaker.h"
#include "database/models/summary_process.h"
#include "database/models/tag.h"
#include "database/models/transcript.h"
#include "database/models/transcript_edit.h"
#include "database/models/webhook.h"
#include "row_fixture.h"

namespace {
namespace row_types_test {

using namespace brisel_core::database;
using namespace brisel_core::database::models;
using row_test::ok;

// Gives this suite its own name on top of the shared fixture. Many of its tests read SELECTs made
// of literals and bound values instead of tables, so a column can hold a storage class or a NULL
// that a real table might convert or refuse.
class RowTypes : public row_test::RowFixture {};

// Every accepted time form, read through a required time field and written in the JSON form.
TEST_F(RowTypes, TimesReadFromEveryStoredFormAndWriteTheJsonForm) {
  // The C++ type put into `stored` picks the SQLite storage class: a string literal is TEXT, an LL
  // literal INTEGER, a double REAL. That class decides whether the value is parsed as text, Unix
  // seconds or a Julian day.
  struct Case {
    Value stored;
    const char* json;
  };
  // Fractions are written in groups of three digits: none, 3, 6 or 9, so .5 becomes .500 and
  // .500250 keeps six. The Unix and Julian cases name the same instant: 20654 days after 1970 plus
  // 10 hours is 1784541600 seconds, and 2440587.5 + 20654 + 10/24 is about 2461241.9166667.
  // Doubles of that size are some 40 microseconds apart, hence the noise to drop. In the last case
  // the local time lies past the upper limit but its UTC instant does not, so the range applies
  // after the offset.
  const std::vector<Case> cases = {
      {"2026-07-20 10:00:00", "2026-07-20T10:00:00Z"},  // SQLite's current-time form
      {"2026-07-20T12:00:00+02:00", "2026-07-20T10:00:00Z"},
      {"2026-07-20T05:30:00-04:30", "2026-07-20T10:00:00Z"},
      {"2026-07-20T10:00:00Z", "2026-07-20T10:00:00Z"},
      {"2026-07-20T10:00", "2026-07-20T10:00:00Z"},  // no seconds
      {"2026-07-20 10:00:00.5", "2026-07-20T10:00:00.500Z"},
      {"2026-10-01T09:30:00.250+00:00", "2026-10-01T09:30:00.250Z"},  // the stored form
      {"2026-10-01T09:30:00.500250+00:00", "2026-10-01T09:30:00.500250Z"},
      {"2026-10-01T09:30:00.123456789+00:00", "2026-10-01T09:30:00.123456789Z"},
      {"2026-10-01T09:30:00.100000000Z", "2026-10-01T09:30:00.100Z"},  // fewest digits that keep the instant
      {"2026-10-01T00:30:00+01:00", "2026-09-30T23:30:00Z"},           // the offset crosses midnight
      {1784541600LL, "2026-07-20T10:00:00Z"},                          // Unix seconds
      {0LL, "1970-01-01T00:00:00Z"},
      {2440587.5, "1970-01-01T00:00:00Z"},  // Julian day
      // julianday('2026-07-20 10:00:00'): the day number carries float noise below a millisecond.
      {2461241.9166666665, "2026-07-20T10:00:00Z"},
      // The ends of the range a time can hold.
      {"2262-04-11T23:47:15.999999999Z", "2262-04-11T23:47:15.999999999Z"},
      {"1677-09-21T00:12:44Z", "1677-09-21T00:12:44Z"},
      {"2262-04-12T01:47:15+02:00", "2262-04-11T23:47:15Z"},
  };
  for (const auto& c : cases) {
    // A bound parameter has no column affinity, so SQLite hands the value back in the class it was
    // bound with. Inserting it into a table first could turn a number into text, or the other way
    // round.
    const auto tag = read_one<Tag>("SELECT 'work' AS name, ? AS created_at", {c.stored}, Tag::from_row);
    ASSERT_TRUE(tag) << c.json << ": " << tag.error().display();
    // Compares the whole object, so field order and the absence of spaces are checked along with
    // the time.
    EXPECT_EQ(tag->to_json(), std::string(R"({"name":"work","created_at":")") + c.json + "\"}") << c.json;
  }
}

TEST_F(RowTypes, TimesThatDoNotParseFailTheRead) {
  // `error` is a piece to look for in the message, not the whole of it, because the message also
  // names the column.
  struct Case {
    Value stored;
    const char* error;
  };
  // The text must match a time form to its last character, so one trailing space is enough to
  // fail. Numbers need a range check before they are scaled: 1727000000000 seconds is about 1.7e21
  // nanoseconds, while a signed 64-bit count ends near 9.2e18. The lowest 64-bit integer is
  // written as a subtraction because its positive digits alone do not fit a long long.
  const std::vector<Case> cases = {
      {"yesterday", "invalid datetime: yesterday"},
      {"2026-07-20", "invalid datetime: 2026-07-20"},  // a date alone is not a time
      {"2026-13-01 10:00:00", "invalid datetime: 2026-13-01 10:00:00"},
      {"2026-07-20 10:00:00 ", "invalid datetime: 2026-07-20 10:00:00 "},
      {"", "invalid datetime: "},
      {Null{}, "invalid datetime: "},  // a required time has no empty value
      {Bytes{1, 2}, "mismatched types"},
      // Outside the range a time can hold: refused, never wrapped into another date.
      {"9999-12-31T23:59:59Z", "invalid datetime: 9999-12-31T23:59:59Z"},
      {"0000-01-01T00:00:00Z", "invalid datetime: 0000-01-01T00:00:00Z"},
      {"2262-04-11T23:47:17Z", "invalid datetime: 2262-04-11T23:47:17Z"},
      {"1677-09-20T23:59:59Z", "invalid datetime: 1677-09-20T23:59:59Z"},
      {1727000000000LL, "invalid datetime: 1727000000000"},  // milliseconds stored as seconds
      {-9223372036854775807LL - 1, "invalid datetime: -9223372036854775808"},
      {1e300, "invalid datetime: 1.0e+300"},
      {5373484.5, "invalid datetime: 5373484.5"},  // Julian day of 9999-12-31
  };
  for (const auto& c : cases) {
    const auto tag = read_one<Tag>("SELECT 'work' AS name, ? AS created_at", {c.stored}, Tag::from_row);
    ASSERT_FALSE(tag) << c.error;
    // Bad text, a NULL, a wrong storage class and an out-of-range number all report the same kind,
    // so callers can only tell them apart by the message.
    EXPECT_EQ(tag.error().kind(), DbError::Kind::ColumnDecode);
    EXPECT_NE(tag.error().display().find(c.error), std::string::npos) << tag.error().display();
    // The message has to name the column too, or a failed read of a record with several times
    // would not show which one is bad.
    EXPECT_NE(tag.error().display().find("created_at"), std::string::npos);
  }
}

// One record per field kind: NULL gives the kind's empty value, or absent, or (times) an error;
// another storage class than the kind's fails.
TEST_F(RowTypes, NullAndStorageClassRulesPerFieldKind) {
  // Required text, integer, real and boolean read NULL as "", 0, 0.0 and false.
  const auto process = ok(read_one<SummaryProcess>(
      "SELECT 'm' AS meeting_id, NULL AS status, '2026-07-20 10:00:00' AS created_at, 0 AS updated_at, NULL AS error, "
      "NULL AS result, NULL AS start_time, NULL AS end_time, NULL AS chunk_count, NULL AS processing_time, "
      "NULL AS metadata, NULL AS result_backup, NULL AS result_backup_timestamp",
      {}, SummaryProcess::from_row));
  EXPECT_EQ(process.status, "");
  EXPECT_EQ(process.chunk_count, 0);
  EXPECT_EQ(process.processing_time, 0.0);
  // Optional fields keep NULL apart from a value: they come back absent, where the required fields
  // above fall back to an empty text or zero.
  EXPECT_FALSE(process.start_time);
  EXPECT_FALSE(process.result);

  // The same split in a second record: the required boolean and integer fall back to false and 0,
  // while the optional key time is absent and raises no error, unlike a required time.
  const auto api = ok(read_one<LocalApiSettings>(
      "SELECT '1' AS id, NULL AS enabled, NULL AS port, NULL AS hashed_api_key, NULL AS key_created_at", {},
      LocalApiSettings::from_row));
  EXPECT_FALSE(api.enabled);
  EXPECT_EQ(api.port, 0);
  EXPECT_FALSE(api.key_created_at);

  const auto speaker = ok(read_one<Speaker>(
      "SELECT 's' AS id, 'Anna' AS display_name, 'abc' AS voiceprint, NULL AS embedding_model, "
      "'2026-07-20 10:00:00' AS created_at, '2026-07-20 10:00:00' AS updated_at",
      {}, Speaker::from_row));
  EXPECT_EQ(speaker.voiceprint, (Bytes{'a', 'b', 'c'}));  // TEXT reads as its bytes
  EXPECT_FALSE(speaker.embedding_model);

  // Booleans: any non-zero integer is true.
  EXPECT_TRUE(ok(read_one<LocalApiSettings>("SELECT '1' AS id, -3 AS enabled, 4757 AS port, NULL AS hashed_api_key, "
                                            "NULL AS key_created_at",
                                            {}, LocalApiSettings::from_row))
                  .enabled);

  // `column` is the one field whose value has the wrong class; the other columns in the same
  // SELECT are valid, so the failure can only come from it.
  struct Mismatch {
    const char* sql;
    const char* column;
  };
  // Nothing is converted, even where it would lose nothing: 1.0 is refused for an integer field
  // and 7 for a text field. The last case shows that an optional field accepts NULL but still
  // refuses a BLOB, although a byte field accepts TEXT. The literals matter here, since a column
  // with INTEGER affinity would store 1.0 as the integer 1 and hide the mismatch.
  const std::vector<Mismatch> mismatches = {
      {"SELECT 'd' AS id, 'term' AS term, 'manual' AS source, 'often' AS frequency, 0 AS first_seen, 0 AS last_seen, "
       "NULL AS misheard",
       "frequency"},
      {"SELECT 'd' AS id, 7 AS term, 'manual' AS source, 1 AS frequency, 0 AS first_seen, 0 AS last_seen, NULL AS misheard",
       "term"},
      {"SELECT 'd' AS id, 'term' AS term, 'manual' AS source, 1.0 AS frequency, 0 AS first_seen, 0 AS last_seen, "
       "NULL AS misheard",
       "frequency"},
      {"SELECT 'd' AS id, 'term' AS term, 'manual' AS source, 1 AS frequency, 0 AS first_seen, 0 AS last_seen, "
       "x'00' AS misheard",
       "misheard"},
  };
  for (const auto& m : mismatches) {
    const auto entry = read_one<DictionaryEntry>(m.sql, {}, DictionaryEntry::from_row);
    ASSERT_FALSE(entry) << m.sql;
    EXPECT_EQ(entry.error().kind(), DbError::Kind::ColumnDecode);
    EXPECT_NE(entry.error().display().find(m.column), std::string::npos) << entry.error().display();
  }
  // The rule that non-zero means true covers integers only. A REAL such as 0.5 is a mismatch, not
  // a true value.
  const auto flag = read_one<LocalApiSettings>(
      "SELECT '1' AS id, 0.5 AS enabled, 1 AS port, NULL AS hashed_api_key, NULL AS key_created_at", {},
      LocalApiSettings::from_row);
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().kind(), DbError::Kind::ColumnDecode);
}

// Repeats the NULL rules on rows that went through the migrated schema, where column affinity and
// defaults also play a part.
TEST_F(RowTypes, StoredNullsThroughTheTables) {
  // Columns that allow NULL, stored through the real tables.
  add_meeting("meeting-1");
  run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time) "
      "VALUES ('transcript-1', 'meeting-1', 'Hello', '00:01', 12, 12.0)");
  // The two NULLs are written out because a column default applies only to a column left out of
  // the INSERT.
  run("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, chunk_count, processing_time) "
      "VALUES ('meeting-1', 'PENDING', '2026-07-20 10:00:00', '2026-07-20 10:00:00', NULL, NULL)");
  // Only id and port are given. The other columns take whatever the schema supplies, and the read
  // must still give enabled as false and no hashed key.
  run("INSERT INTO local_api_settings (id, port) VALUES ('1', 4757)");

  const auto line = ok(read_one<Transcript>("SELECT * FROM transcripts", {}, Transcript::from_row));
  // The REAL column stored the integer 12 as 12.0; a span that ends where it starts is not usable.
  EXPECT_EQ(line.audio_start_time, 12.0);
  // The end must be strictly greater than the start: 12.0 against 12.0 gives no span. The record
  // still keeps both times, as the JSON below shows.
  EXPECT_FALSE(line.audio_span());
  // Duration stays null although both times are set: it is a stored column, not the difference of
  // the two. Whole reals keep their ".0" in the JSON.
  EXPECT_EQ(line.to_json(),
            R"({"id":"transcript-1","meeting_id":"meeting-1","transcript":"Hello","timestamp":"00:01","summary":null,)"
            R"("action_items":null,"key_points":null,"audio_start_time":12.0,"audio_end_time":12.0,"duration":null,)"
            R"("speaker_id":null})");

  const auto process = ok(read_one<SummaryProcess>("SELECT * FROM summary_processes", {}, SummaryProcess::from_row));
  EXPECT_EQ(process.chunk_count, 0);
  EXPECT_EQ(process.processing_time, 0.0);

  const auto api = ok(read_one<LocalApiSettings>("SELECT * FROM local_api_settings", {}, LocalApiSettings::from_row));
  EXPECT_FALSE(api.enabled);
  EXPECT_EQ(api.port, 4757);
  EXPECT_FALSE(api.hashed_api_key);
}

// Covers the one column whose absence from the result is accepted, then a wrong value in that
// column, then the absence of another column.
TEST_F(RowTypes, MeetingReadsWithoutTagButNotWithoutPlatform) {
  add_meeting("meeting-1");
  // The tag is stored as 'Work' while the meeting below is given 'work'. The meeting keeps its own
  // spelling when it is read back.
  exec("INSERT INTO tags VALUES ('Work', '2026-07-20 10:00:00')");
  // The title is bound as a parameter and holds double quotes, so the JSON check also covers
  // escaping inside a record.
  run("UPDATE meetings SET tag = 'work', platform = 'zoom', started_at = '2026-07-20 10:00:00', "
      "updated_at = '2026-10-01T09:30:00.250+00:00', title = ? WHERE id = 'meeting-1'",
      {"Weekly \"sync\""});

  const auto tagged = ok(read_one<MeetingModel>("SELECT * FROM meetings", {}, MeetingModel::from_row));
  EXPECT_EQ(tagged.tag, "work");
  // created_at and updated_at are parsed and rewritten in the JSON form, but started_at comes out
  // exactly as stored, with a space and no zone. It is plain text to the record, so readers of
  // this JSON meet two time forms.
  EXPECT_EQ(tagged.to_json(),
            R"({"id":"meeting-1","title":"Weekly \"sync\"","created_at":"2026-07-20T10:00:00Z",)"
            R"("updated_at":"2026-10-01T09:30:00.250Z","folder_path":null,"platform":"zoom",)"
            R"("started_at":"2026-07-20 10:00:00","ended_at":null,"diarization_status":"pending","tag":"work"})");

  // Lists the columns by name, with tag as the only one left out, so a failure here could not be
  // blamed on another column.
  const char* without_tag =
      "SELECT id, title, created_at, updated_at, folder_path, platform, started_at, ended_at, diarization_status "
      "FROM meetings";
  const auto untagged = ok(read_one<MeetingModel>(without_tag, {}, MeetingModel::from_row));
  EXPECT_FALSE(untagged.tag);
  // A tag that was not selected is written as null, not omitted, so the JSON has the same keys
  // either way.
  EXPECT_NE(untagged.to_json().find(R"("diarization_status":"pending","tag":null})"), std::string::npos);

  // Only a missing tag column is forgiven; a tag of the wrong kind still fails.
  const auto bad_tag = read_one<MeetingModel>("SELECT *, 5 AS tag FROM (SELECT id, title, created_at, updated_at, "
                                              "folder_path, platform, started_at, ended_at, diarization_status FROM meetings)",
                                              {}, MeetingModel::from_row);
  // The inner SELECT leaves out the real tag, which makes the 5 the only column of that name.
  // Accepting any error on tag as "no tag" would let this row through.
  ASSERT_FALSE(bad_tag);
  EXPECT_EQ(bad_tag.error().kind(), DbError::Kind::ColumnDecode);

  // Selects tag but not platform. The missing column has its own error kind, apart from a column
  // that is there but cannot be decoded.
  const auto no_platform = read_one<MeetingModel>(
      "SELECT id, title, created_at, updated_at, folder_path, started_at, ended_at, diarization_status, tag FROM meetings",
      {}, MeetingModel::from_row);
  ASSERT_FALSE(no_platform);
  EXPECT_EQ(no_platform.error().kind(), DbError::Kind::ColumnNotFound);
  EXPECT_EQ(no_platform.error().display(), "no column found for name: platform");
}

// The SELECT puts updated_at before created_at on purpose. Reading in result order would report
// "later"; reading in the record's order reports "soon".
TEST_F(RowTypes, FieldsFailInFieldOrder) {
  // Both created_at and updated_at are bad; the error names the first in field order.
  const auto meeting = read_one<MeetingModel>(
      "SELECT 'm' AS id, 't' AS title, 'later' AS updated_at, 'soon' AS created_at, NULL AS folder_path, "
      "NULL AS platform, NULL AS started_at, NULL AS ended_at, 'pending' AS diarization_status",
      {}, MeetingModel::from_row);
  ASSERT_FALSE(meeting);
  EXPECT_NE(meeting.error().display().find("invalid datetime: soon"), std::string::npos) << meeting.error().display();
}

// Puts one row in each table and reads it back with SELECT *, which ties the records' column names
// to the migrated schema.
TEST_F(RowTypes, EveryRecordReadsItsTable) {
  add_meeting("meeting-1");
  // Most of these INSERTs have no column list, so SQLite requires one value per column, in table
  // order. A migration that adds a column to such a table makes the script fail until a value is
  // added here. Rows that others name by id, such as the speaker, go in first because the pool
  // enforces foreign keys.
  exec(R"sql(
    INSERT INTO speakers VALUES ('speaker-1', 'Anna', x'0000803f', 'ecapa', '2026-07-20 10:00:00', '2026-07-20 10:00:00');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, speaker_id) VALUES ('t1', 'meeting-1', 'Hi', '00:00', 'speaker-1');
    INSERT INTO transcript_edits VALUES ('meeting-1', 't1', NULL, 'speaker-1', '2026-07-20T10:05:00+00:00');
    INSERT INTO dictionary (id, term, source, first_seen, last_seen, misheard)
      VALUES ('term-1', 'Kåre', 'manual', '2026-07-20 10:00:00', '2026-07-21T08:00:00.001+00:00', 'Kare');
    INSERT INTO dictations VALUES ('dictation-1', 'Buy milk', '2026-07-20 10:00:00', 1500);
    INSERT INTO settings VALUES ('1', 'openai', 'gpt', 'base', NULL, 'sk-1', NULL, NULL, NULL, 'http://localhost:11434', '{}', 'gm');
    INSERT INTO transcript_settings VALUES ('1', 'localWhisper', 'large', NULL, 'dg', NULL, NULL, NULL);
    INSERT INTO google_calendar_connection VALUES ('1', 'a@example.com', 'at', 'rt', '2026-07-20T11:00:00Z', 'calendar', '2026-07-20 10:00:00');
    INSERT INTO microsoft_calendar_connection VALUES ('1', 'b@example.com', 'at', 'rt', '2026-07-20T11:00:00Z', 'Calendars.Read', '2026-07-20 10:00:00');
  )sql");

  const auto speaker = ok(read_one<Speaker>("SELECT * FROM speakers WHERE id = 'speaker-1'", {}, Speaker::from_row));
  // The value holds zero bytes, so it must be read by its length; stopping at the first zero would
  // leave it empty.
  EXPECT_EQ(speaker.voiceprint, (Bytes{0x00, 0x00, 0x80, 0x3f}));
  EXPECT_EQ(speaker.embedding_model, "ecapa");

  EXPECT_EQ(ok(read_one<TranscriptEdit>("SELECT * FROM transcript_edits", {}, TranscriptEdit::from_row)).to_json(),
            R"({"meeting_id":"meeting-1","line_id":"t1","text":null,"speaker_id":"speaker-1","created_at":"2026-07-20T10:05:00Z"})");
  // frequency is not in the INSERT, so the 1 comes from the table. The last-seen time keeps its
  // single millisecond as .001.
  EXPECT_EQ(ok(read_one<DictionaryEntry>("SELECT * FROM dictionary", {}, DictionaryEntry::from_row)).to_json(),
            R"({"id":"term-1","term":"Kåre","source":"manual","frequency":1,"first_seen":"2026-07-20T10:00:00Z",)"
            R"("last_seen":"2026-07-21T08:00:00.001Z","misheard":"Kare"})");
  // Here created_at is text passed through unchanged, unlike the dictionary entry above, whose
  // times are rewritten with T and Z.
  EXPECT_EQ(ok(read_one<DictationEntry>("SELECT * FROM dictations", {}, DictationEntry::from_row)).to_json(),
            R"({"id":"dictation-1","text":"Buy milk","created_at":"2026-07-20 10:00:00","duration_ms":1500})");

  // The stored values differ from one another, so a field bound to a neighbouring text column
  // shows up as a wrong value.
  const auto setting = ok(read_one<Setting>("SELECT * FROM settings", {}, Setting::from_row));
  EXPECT_EQ(setting.whisperModel, "base");
  EXPECT_FALSE(setting.groqApiKey);
  EXPECT_EQ(setting.openaiApiKey, "sk-1");
  EXPECT_EQ(setting.customOpenAIConfig, "{}");
  const auto transcription = ok(read_one<TranscriptSetting>("SELECT * FROM transcript_settings", {}, TranscriptSetting::from_row));
  EXPECT_EQ(transcription.deepgramApiKey, "dg");
  EXPECT_FALSE(transcription.openaiApiKey);

  const auto google = ok(read_one<GoogleCalendarConnection>("SELECT * FROM google_calendar_connection", {},
                                                            GoogleCalendarConnection::from_row));
  EXPECT_EQ(google.google_account_email, "a@example.com");
  // The records for the calendar connections are checked field by field; this one goes through the
  // time writer, which proves the expiry was read as an instant.
  EXPECT_EQ(to_json_text(google.token_expires_at), "2026-07-20T11:00:00Z");
  const auto microsoft = ok(read_one<MicrosoftCalendarConnection>("SELECT * FROM microsoft_calendar_connection", {},
                                                                  MicrosoftCalendarConnection::from_row));
  EXPECT_EQ(microsoft.microsoft_account_email, "b@example.com");
  EXPECT_EQ(microsoft.scope, "Calendars.Read");
  // Each connection reads its own e-mail column and no other.
  EXPECT_FALSE(read_one<MicrosoftCalendarConnection>("SELECT * FROM google_calendar_connection", {},
                                                     MicrosoftCalendarConnection::from_row));
}

// Both booleans are stored as integers, one 0 and one 1, and must come out as false and true.
TEST_F(RowTypes, WebhooksAndDeliveriesWriteBooleansAndNulls) {
  exec(R"sql(
    INSERT INTO webhooks (id, url, secret, event_types, enabled, created_at, updated_at, send_consent)
      VALUES ('hook-1', 'https://example.com/in', 'abc', '["outcome.created"]', 0, '2026-07-20 10:00:00', '2026-07-20 10:00:00', 1);
    INSERT INTO webhook_deliveries (id, webhook_id, event_type, payload, created_at, updated_at)
      VALUES ('delivery-1', 'hook-1', 'outcome.created', '{"a":1}', '2026-07-20 10:00:00', '2026-07-20 10:00:00');
  )sql");
  // event_types is a text column that happens to hold JSON, so it is written as a string with
  // escaped quotes, not as a nested array. Whoever reads this JSON has to parse that field a
  // second time.
  EXPECT_EQ(ok(read_one<Webhook>("SELECT * FROM webhooks", {}, Webhook::from_row)).to_json(),
            R"({"id":"hook-1","url":"https://example.com/in","secret":"abc","description":null,)"
            R"("event_types":"[\"outcome.created\"]","enabled":false,"payload_mode":"metadata_only",)"
            R"("created_at":"2026-07-20T10:00:00Z","updated_at":"2026-07-20T10:00:00Z","name":null,)"
            R"("send_consent":true,"auto_tag":null})");
  // The mode, status and both attempt counts are not in the INSERT; they are the values the schema
  // gives a new delivery.
  EXPECT_EQ(ok(read_one<WebhookDelivery>("SELECT * FROM webhook_deliveries", {}, WebhookDelivery::from_row)).to_json(),
            R"({"id":"delivery-1","webhook_id":"hook-1","event_type":"outcome.created","payload":"{\"a\":1}",)"
            R"("payload_mode":"metadata_only","status":"pending","attempt_count":0,"max_attempts":5,)"
            R"("next_retry_at":null,"last_error":null,"response_status_code":null,"response_body_snippet":null,)"
            R"("created_at":"2026-07-20T10:00:00Z","updated_at":"2026-07-20T10:00:00Z","delivered_at":null,)"
            R"("meeting_id":null,"payload_hash":null})");
}

// Needs no database: listens_to works from the event_types text alone.
TEST(WebhookEvents, ListensOnlyToExactNamesInAnArrayOfTexts) {
  struct Case {
    const char* event_types;
    const char* event;
    bool listens;
  };
  // One element that is not a text spoils the whole list, wherever it stands. In
  // ["outcome.created", 1] the name matches first and the answer is still false, so the search may
  // not stop at the first match without checking the rest. Names are compared exactly, with no
  // case folding or trimming, and an object key of the same name does not count.
  const std::vector<Case> cases = {
      {R"(["outcome.created"])", "outcome.created", true},
      {R"(["transcription.completed", "outcome.created"])", "outcome.created", true},
      {R"(["outcome.created"])", "outcome.updated", false},
      {R"(["outcome.created"])", "Outcome.created", false},
      {R"(["outcome.created"])", "outcome.created ", false},
      {"outcome.created", "outcome.created", false},  // a bare text, not JSON
      {R"("outcome.created")", "outcome.created", false},  // JSON, but not an array
      {R"(["outcome.created", 1])", "outcome.created", false},
      {R"([1, "outcome.created"])", "outcome.created", false},
      {"[]", "outcome.created", false},
      {"", "outcome.created", false},
      {R"({"outcome.created": true})", "outcome.created", false},
  };
  for (const auto& c : cases) {
    Webhook hook;
    hook.event_types = c.event_types;
    EXPECT_EQ(hook.listens_to(c.event), c.listens) << c.event_types << " / " << c.event;
  }
}

// The comparison is uneven: the stored name is trimmed and the new name is not, while ASCII case
// is ignored on both sides.
TEST(SpeakerNames, AnotherSpeakerHasTheNameWhenTrimmedAndAsciiFolded) {
  auto speaker = [](std::string id, std::string name) {
    Speaker s;
    s.id = std::move(id);
    s.display_name = std::move(name);
    return s;
  };
  // The order matters, because the first match in the list is returned. For "ANNA" the user's own
  // entry is passed over and "anna " trims to a match before speaker-2 is reached. The "Bo"
  // literal is split because B is a hex digit and would otherwise be read as part of the \x83
  // escape.
  const std::vector<Speaker> speakers = {
      speaker("speaker-me", "Anna"),      // the user never counts
      speaker("speaker-1", "anna "),      // stored names are trimmed
      speaker("speaker-2", "Anna"),       // a later match is not the one found
      speaker("speaker-3", "\xC3\x84nna"),  // Änna
      speaker("speaker-4", "\xE2\x80\x83" "Bo\xC2\xA0"),  // em space and no-break space around "Bo"
  };
  struct Case {
    const char* naming;
    const char* name;
    const char* found;  // nullptr: nobody has the name
  };
  // Besides the user, the speaker being renamed is left out, so changing only the case of one's
  // own name is no clash with oneself. Folding stops at ASCII: the bytes of ä and Ä differ, so
  // only the exact Ä finds speaker-3.
  const std::vector<Case> cases = {
      {"speaker-9", "ANNA", "speaker-1"},
      {"speaker-1", "ANNA", "speaker-2"},  // the speaker being named is skipped
      {"speaker-9", " anna", nullptr},     // the new name is not trimmed
      {"speaker-9", "\xC3\xA4nna", nullptr},  // änna: only ASCII letters fold
      {"speaker-9", "\xC3\x84nna", "speaker-3"},
      {"speaker-9", "bo", "speaker-4"},
      {"speaker-9", "Ann", nullptr},
  };
  for (const auto& c : cases) {
    const Speaker* found = speaker_with_name(speakers, c.naming, c.name);
    if (!c.found) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      // Must be an ASSERT: the next line dereferences the pointer, and an EXPECT would carry on
      // with null.
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(found->id, c.found) << c.name;
    }
  }
}

TEST(AudioSpans, OnlyLinesWithAnEndAfterTheStart) {
  auto line = [](std::optional<double> start, std::optional<double> end) {
    Transcript t;
    t.audio_start_time = start;
    t.audio_end_time = end;
    return t;
  };
  // Of the six lines, the second has no length, the third lacks a start, the fourth runs backwards
  // and the fifth lacks an end. Only the first and last give a span.
  const std::vector<Transcript> lines = {line(1.0, 2.5), line(12.0, 12.0), line(std::nullopt, 3.0), line(5.0, 4.0),
                                         line(3.0, std::nullopt), line(6.0, 7.0)};
  // Lines without a span are dropped and leave no gap, while the order is kept. An index into the
  // result is therefore not an index into the lines.
  EXPECT_EQ(audio_spans(lines), (std::vector<std::pair<double, double>>{{1.0, 2.5}, {6.0, 7.0}}));
}

TEST(JsonForm, RealsInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* json;
  };
  // Plain digits are used up to 1e15 and down to 0.00001234 here; 1e16 and 1e-6 switch to an
  // exponent, without a plus sign. A whole number in plain form gets ".0", which keeps it
  // recognisable as a real. 0.1 + 0.2 needs all its digits because 0.3 is a different double. JSON
  // has no NaN or infinity, so those become null.
  const std::vector<Case> cases = {
      {3.0, "3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {125.3, "125.3"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {100000.0, "100000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {0.00001234, "0.00001234"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::write_real(out, c.value);
    EXPECT_EQ(out, c.json);
    // The text must read back as the same double. Non-finite values are left out because "null" is
    // not a number to strtod. This check cannot see a lost minus on -0.0, which equals 0.0, so the
    // text comparison above covers that.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value) << out;
    }
  }
  // 32-bit values keep their own shortest digits, not those of the widened double.
  std::string out;
  // Widened to a double, 0.49f is about 0.4900000095, and the shortest form of that double would
  // show the extra digits.
  json::write_real32(out, 0.49f);
  EXPECT_EQ(out, "0.49");
  out.clear();
  json::write_real32(out, 1.0f);
  EXPECT_EQ(out, "1.0");
}

TEST(JsonForm, TextsEscapeOnlyWhatJsonRequires) {
  // `text` is a std::string so that a case can hold a zero byte; a const char* would end there.
  // That case passes its length, 7, for the same reason.
  struct Case {
    std::string text;
    const char* json;
  };
  const std::vector<Case> cases = {
      {"plain / text", R"("plain / text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {std::string("nul\0x\x01\x1f", 7), R"("nul\u0000x\u0001\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"Kåre 😀 \u2028", "\"Kåre 😀 \u2028\""},
      {"bad\xff" "byte", "\"bad\xEF\xBF\xBD" "byte\""},  // not UTF-8: replaced, so the JSON stays valid
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},      // an overlong slash
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::write_string(out, c.text);
    EXPECT_EQ(out, c.json);
    // A separate parser has to accept the output as well, which guards against a mistake shared by
    // the writer and the expected text.
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

TEST(JsonForm, ListsAndOptionalRecords) {
  // An empty list is written as [] and an absent record as null, so a reader can tell "none found"
  // from "no record".
  EXPECT_EQ(json::to_json(std::vector<Tag>{}), "[]");
  EXPECT_EQ(json::to_json(std::optional<Tag>{}), "null");
  // A default DateTimeUtc is the Unix epoch, which is why the first tag is expected at
  // 1970-01-01T00:00:00Z and the second one second later.
  Tag a{"a", DateTimeUtc{}};
  Tag b{"b", DateTimeUtc{std::chrono::seconds{1}}};
  EXPECT_EQ(json::to_json(std::vector<Tag>{a, b}),
            R"([{"name":"a","created_at":"1970-01-01T00:00:00Z"},{"name":"b","created_at":"1970-01-01T00:00:01Z"}])");
  // A present optional adds no wrapper: its JSON is exactly that of the record.
  EXPECT_EQ(json::to_json(std::optional<Tag>{a}), a.to_json());
}

}  // namespace row_types_test
}  // namespace
