// What an import stores: the meeting with its lines in one transaction, the imported meeting's
// metadata.json, and the audio file recorded in that file later, also while another writer
// changes other keys of it.
#include "audio/import/import.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "database/date_time.h"
#include "llm/summary_language.h"
#include "retention/retention_fixture.h"
#include "support/files.h"

namespace app_lib::audio::import {
namespace {

using brisel_core::database::DateTimeUtc;
using brisel_core::database::Row;
using brisel_core::database::Value;
using retention::test::entries;
using retention::test::write_file;
namespace fs = std::filesystem;

using brisel_core::test_support::read_file;

// The parse result is dereferenced unchecked, so pass only literals that are known to parse.
DateTimeUtc at(std::string_view text) { return *brisel_core::database::parse_db_time(text); }

// Fixture for tests that need both a recordings folder and an open database. The helpers below
// each take a connection from pool() for a single statement and give it back on return, so they
// see only what an import has committed.
class ImportRecords : public retention::test::RetentionApp {
 protected:
  void SetUp() override {
    RetentionApp::SetUp();
    open_database();
  }
  // A failing script is a fatal failure, but it returns from this helper only; the calling test
  // carries on.
  void exec(const std::string& sql) {
    auto conn = *pool().acquire();
    ASSERT_TRUE(conn->execute_script(sql));
  }
  // The query has to name its number n, because the row mapper reads the column by that name.
  std::int64_t count(const std::string& sql) {
    auto conn = *pool().acquire();
    return *conn->fetch_one<std::int64_t>(sql, {}, [](const Row& r) { return r.integer("n"); });
  }
  // The query has to name its single text column v; the values bind to its question marks in
  // order.
  std::string text_of(const std::string& sql, std::initializer_list<Value> values) {
    auto conn = *pool().acquire();
    return *conn->fetch_one<std::string>(sql, values, [](const Row& r) { return r.text("v"); });
  }

  // Builds a line with all three time fields set and 2.5 seconds long, so a start of 3 gives an
  // end of 5.5. The confidence and the uncertain word are left for the test to fill in.
  static api::api::TranscriptSegment segment(std::string id, std::string text, double start) {
    api::api::TranscriptSegment s;
    s.id = std::move(id);
    s.text = std::move(text);
    s.timestamp = "2026-03-04T05:06:07Z";
    s.audio_start_time = start;
    s.audio_end_time = start + 2.5;
    s.duration = 2.5;
    return s;
  }
};

TEST_F(ImportRecords, StoresTheMeetingAndItsLinesInOrder) {
  // The ids run against the alphabet, line-b before line-a, so the check below can tell the order
  // of the list from an order by id.
  auto first = segment("line-b", "Hello there", 0.0);
  first.confidence = 0.75f;
  first.uncertain_word = "there";
  // The marked word is characters 6 up to, but not including, 11 of "Hello there".
  first.uncertain_start = 6;
  first.uncertain_end = 11;
  // Sets only the id, text and timestamp, so that every optional column of this line has to be
  // stored as NULL.
  api::api::TranscriptSegment bare;
  bare.id = "line-a";
  bare.text = "untimed";
  bare.timestamp = "00:03";
  const std::string folder = (recordings() / "Imported").string();
  auto id = create_meeting_with_transcripts(pool(), "Imported call", folder, {first, bare}, std::nullopt);
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(id->starts_with("meeting-")) << *id;
  // The prefix has 8 characters, so the whole id has 44.
  EXPECT_EQ(id->size(), std::string("meeting-").size() + 36);

  // IS NULL yields 1 in SQLite, so the last field shows that the meeting has no watch_id. Joining
  // with || gives NULL as soon as one part is NULL, so the other columns must all be filled.
  EXPECT_EQ(text_of("SELECT title || '|' || folder_path || '|' || source || '|' || (watch_id IS NULL) AS v FROM meetings WHERE id = ?", {*id}),
            "Imported call|" + folder + "|import|1");
  EXPECT_EQ(text_of("SELECT created_at AS v FROM meetings WHERE id = ?", {*id}), text_of("SELECT updated_at AS v FROM meetings WHERE id = ?", {*id}));
  // The inner query feeds the lines in the order they were inserted. Each optional column goes
  // through ifnull because a single NULL would make the whole line NULL, and group_concat would
  // then leave that line out silently.
  EXPECT_EQ(text_of("SELECT group_concat(id || ':' || transcript || ':' || timestamp || ':' || ifnull(audio_start_time, '-') || ':' || "
                    "ifnull(audio_end_time, '-') || ':' || ifnull(duration, '-') || ':' || ifnull(confidence, '-') || ':' || "
                    "ifnull(uncertain_word, '-') || ':' || ifnull(uncertain_start, '-') || ':' || ifnull(uncertain_end, '-'), ' / ') AS v "
                    "FROM (SELECT * FROM transcripts WHERE meeting_id = ? ORDER BY rowid)",
                    {*id}),
            "line-b:Hello there:2026-03-04T05:06:07Z:0.0:2.5:2.5:0.75:there:6:11 / line-a:untimed:00:03:-:-:-:-:-:-:-");

  // A date in the past is the meeting's; the row's update time is the moment of the import.
  auto past = create_meeting_with_transcripts(pool(), "Old", folder, {}, at("2020-01-02T03:04:05Z"));
  ASSERT_TRUE(past) << past.error();
  // The date was given with a Z and is stored with the offset written as +00:00.
  EXPECT_EQ(text_of("SELECT created_at AS v FROM meetings WHERE id = ?", {*past}), "2020-01-02T03:04:05+00:00");
  // This compares text: a time in 2026 or later sorts after the bare prefix "2026-", while the
  // 2020 date given above would not.
  EXPECT_GT(text_of("SELECT updated_at AS v FROM meetings WHERE id = ?", {*past}), "2026-");
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcripts WHERE meeting_id = '" + *past + "'"), 0);
}

TEST_F(ImportRecords, ARefusedLineLeavesNeitherMeetingNorLines) {
  // RAISE(ABORT) undoes only the failing statement and leaves an open transaction open. The
  // meeting and the first line, both acceptable on their own, therefore disappear only if the
  // import rolls its transaction back.
  exec("CREATE TRIGGER refuse_line BEFORE INSERT ON transcripts WHEN NEW.transcript = 'refused' BEGIN SELECT RAISE(ABORT, 'line refused'); END");
  auto id = create_meeting_with_transcripts(pool(), "Broken", "/x", {segment("a", "fine", 0), segment("b", "refused", 3)}, std::nullopt);
  ASSERT_FALSE(id);
  // The error carries both the step that failed and the database's own message, which here is the
  // trigger's text.
  EXPECT_TRUE(id.error().starts_with("Failed to insert transcript: ")) << id.error();
  EXPECT_NE(id.error().find("line refused"), std::string::npos) << id.error();
  EXPECT_EQ(count("SELECT count(*) AS n FROM meetings"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcripts"), 0);
  // The connection went back clean: the next import on it works.
  ASSERT_TRUE(create_meeting_with_transcripts(pool(), "Next", "/x", {segment("a", "fine", 0)}, std::nullopt));
  // Counts over all meetings, so a line left over from the refused import would show up here as
  // well.
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcripts"), 1);
}

TEST_F(ImportRecords, WritesTheImportedMeetingsMetadata) {
  const fs::path folder = recordings() / "m";
  fs::create_directories(folder);
  // The key in this older file must be gone afterwards: the import writes a whole new document
  // instead of merging into the old one.
  write_file(folder / "metadata.json", R"({"stale": true})");
  ASSERT_TRUE(write_import_metadata(folder, "meeting-1", "Quarterly review", 93.5, std::string("audio.m4a"), "import", at("2026-03-04T05:06:07Z")));
  // The comparison is byte for byte, so it also fixes the layout: keys in alphabetical order, an
  // indent of two spaces and no newline at the end.
  EXPECT_EQ(read_file(folder / "metadata.json"), R"({
  "audio_file": "audio.m4a",
  "completed_at": "2026-03-04T05:06:07+00:00",
  "created_at": "2026-03-04T05:06:07+00:00",
  "duration_seconds": 93.5,
  "meeting_id": "meeting-1",
  "meeting_name": "Quarterly review",
  "source": "import",
  "status": "completed",
  "transcript_file": "transcripts.json",
  "version": "1.0"
})");

  // A transcript import has no audio; a length that is not a number is null; no date means now.
  ASSERT_TRUE(write_import_metadata(folder, "meeting-2", "Notes", std::nan(""), std::nullopt, "import", std::nullopt));
  const auto written = nlohmann::json::parse(read_file(folder / "metadata.json"));
  EXPECT_TRUE(written["audio_file"].is_null());
  EXPECT_TRUE(written["duration_seconds"].is_null());
  // Without a date both times must come from one reading of the clock; two separate readings could
  // differ.
  EXPECT_EQ(written["created_at"], written["completed_at"]);
  EXPECT_GT(written["created_at"].get<std::string>(), "2026-");
  EXPECT_EQ(entries(folder), std::vector<std::string>{"metadata.json"}) << "no temporary file is left";
}

TEST_F(ImportRecords, RecordsTheAudioFileInTheMetadata) {
  const fs::path folder = recordings() / "m";
  fs::create_directories(folder);
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    double duration;
    std::string after;
  };
  // The document expected whenever there is nothing usable to merge into: no file, broken JSON or
  // invalid UTF-8.
  const std::string fresh = "{\n  \"audio_file\": \"audio.mp3\",\n  \"duration_seconds\": 61.25,\n  \"status\": \"completed\",\n  \"version\": \"1.0\"\n}";
  // For an object, audio_file is always set, other keys survive, and a stored length is kept only
  // if it is a number above zero: 93.5 stays although 61.25 is passed, while 0, -4 and the text
  // "93" give way to 61.25. Status and version are added only to a fresh document, not to an
  // existing object that lacks them.
  const Case cases[] = {
      {"no file", std::nullopt, 61.25, fresh},
      {"a damaged file", "{\"version\": \"1.0\", ", 61.25, fresh},
      {"a file that is not UTF-8", "{\"a\": \"\xFF\"}", 61.25, fresh},
      {"a transcript import's length stays", R"({"version":"1.0","duration_seconds":93.5,"audio_file":null,"zeta":{"b":1,"a":2}})", 61.25,
       "{\n  \"audio_file\": \"audio.mp3\",\n  \"duration_seconds\": 93.5,\n  \"version\": \"1.0\",\n  \"zeta\": {\n    \"a\": 2,\n    \"b\": 1\n  }\n}"},
      {"a length of 0 is replaced", R"({"duration_seconds":0})", 61.25, "{\n  \"audio_file\": \"audio.mp3\",\n  \"duration_seconds\": 61.25\n}"},
      {"a negative length is replaced", R"({"duration_seconds":-4})", 61.25, "{\n  \"audio_file\": \"audio.mp3\",\n  \"duration_seconds\": 61.25\n}"},
      {"a length as text is replaced", R"({"duration_seconds":"93"})", 61.25, "{\n  \"audio_file\": \"audio.mp3\",\n  \"duration_seconds\": 61.25\n}"},
      {"a length that is not a number is null", std::nullopt, std::nan(""),
       "{\n  \"audio_file\": \"audio.mp3\",\n  \"duration_seconds\": null,\n  \"status\": \"completed\",\n  \"version\": \"1.0\"\n}"},
      {"an array is written back unchanged", R"([1,"two",null])", 61.25, "[\n  1,\n  \"two\",\n  null\n]"},
      {"a string is written back unchanged", R"("just text")", 61.25, "\"just text\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one folder, so the previous result has to go first; otherwise the cases with
    // no file would merge into it.
    fs::remove(folder / "metadata.json");
    if (c.before) write_file(folder / "metadata.json", *c.before);
    ASSERT_TRUE(record_audio_in_metadata(folder, "audio.mp3", c.duration));
    EXPECT_EQ(read_file(folder / "metadata.json"), c.after);
  }
  EXPECT_EQ(entries(folder), std::vector<std::string>{"metadata.json"});
}

// Two read-modify-write writers of different keys at the same moment: each keeps its own.
TEST_F(ImportRecords, ConcurrentWritersOfOtherKeysKeepTheirs) {
  const fs::path folder = recordings() / "m";
  fs::create_directories(folder);
  constexpr int kRounds = 150;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Every attempt starts from the same file. Neither thread writes the "recording" key, so it
    // shows whether unrelated content survives both of them.
    write_file(folder / "metadata.json", R"({"version": "1.0", "recording": {"device": "mic"}})");
    std::thread audio([&] {
      // The round number serves as both file name and length, so the final file tells which round
      // each value came from.
      for (int i = 1; i <= kRounds; ++i) ASSERT_TRUE(record_audio_in_metadata(folder, "audio-" + std::to_string(i) + ".m4a", i));
    });
    std::thread language([&] {
      for (int i = 1; i <= kRounds; ++i) {
        // Odd rounds write "da" and even rounds "en", so the value changes with every write.
        ASSERT_TRUE(brisel_core::llm::summary_language::write_summary_language_to_metadata(folder, i % 2 ? "da" : "en"));
      }
    });
    // Both threads must have finished before the file is read, and both use locals of this test by
    // reference.
    audio.join();
    language.join();
    const auto written = nlohmann::json::parse(read_file(folder / "metadata.json"));
    // A writer that put back a copy read before the other's last write would leave an older name
    // or language here. With 150 rounds, the last values are audio-150.m4a and, 150 being even,
    // "en".
    EXPECT_EQ(written.value("audio_file", ""), "audio-" + std::to_string(kRounds) + ".m4a");
    EXPECT_EQ(written.value("summary_language", ""), kRounds % 2 ? "da" : "en");
    // Round 1 stores the length 1, which is above zero, so rounds 2 to 150 leave it alone.
    EXPECT_EQ(written["duration_seconds"], 1) << "the first length stays";
    EXPECT_EQ(written["recording"]["device"], "mic");
  }
  EXPECT_EQ(entries(folder), std::vector<std::string>{"metadata.json"});
}

}  // namespace
}  // namespace app_lib::audio::import
