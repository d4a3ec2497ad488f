// A transcript file imported as a meeting: its lines, its named speakers (exact names), the kept
// original and the folder's files, against a real database in the command harness.
#include "audio/import/import_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "audio/import/import.h"
#include "database/manager.h"
#include "support/command_harness.h"
#include "support/scratch_dir.h"

namespace app_lib::audio::import {
namespace {

namespace fs = std::filesystem;
using brisel_core::database::Row;

// Feeds small caption and text files to run_transcript_import and checks what it leaves behind.
// Each test writes its input into a scratch folder, runs the import with "recordings" beneath that
// folder as the target, then reads the outcome back from three places: SQL on the harness
// database, files in the meeting's folder and the events the harness collected. The returned
// meeting_id ties these together, since the queries filter on it. The cancel flag lives in the
// app's import slot, outside the call's arguments, so it is reset after each test.
class TranscriptImport : public ::testing::Test {
 protected:
  void SetUp() override { db_ = h_.open_database(); }
  // Runs even when an ASSERT ends the test early, so a set flag doesn't outlast the test that set
  // it.
  void TearDown() override { import_slot(h_.app()).cancelled = false; }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path file = dir_.path() / name;
    // The unnamed stream closes at the end of this statement, so the bytes are on disk before the
    // path is handed to the import.
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  // The column "v" of every row.
  std::vector<std::string> texts(const std::string& sql, const std::string& meeting_id) {
    auto conn = db_->pool()->acquire();
    EXPECT_TRUE(conn);
    auto rows = (*conn)->fetch_all<std::string>(sql, {meeting_id}, [](const Row& r) -> brisel_core::database::DbResult<std::string> {
      auto v = r.optional_text("v");
      if (!v) return std::unexpected(v.error());
      // A null column becomes the word "NULL", which keeps it apart from an empty string in the
      // comparisons.
      return v->value_or("NULL");
    });
    EXPECT_TRUE(rows);
    // A failed query is reported by the check above and then yields an empty list.
    return rows.value_or(std::vector<std::string>{});
  }
  fs::path recordings() const { return dir_.path() / "recordings"; }

  test_support::CommandHarness h_;
  std::shared_ptr<brisel_core::database::DatabaseManager> db_;
  brisel_core::test_support::ScratchDir dir_;
};

TEST_F(TranscriptImport, NamesBecomeSpeakersByExactName) {
  const fs::path file = write("Standup.VTT",
                              "WEBVTT\n\n00:00:01.000 --> 00:00:03.000\n<v Anna>Good morning.\n\n"
                              "00:00:03.500 --> 00:00:05.000\n<v anna>Morning to you.\n\n"
                              "00:00:06.000 --> 00:00:09.250\n<v Anna>Let us begin.\n");
  auto result = run_transcript_import(h_.app(), recordings(), file, "Standup", std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->segments_count, 3u);
  // The duration is the end of the last cue, not the sum of the cues, which would be 2 + 1.5 +
  // 3.25 = 6.75.
  EXPECT_DOUBLE_EQ(result->duration_seconds, 9.25);

  // Two letter cases, two speakers; the two "Anna" lines share one.
  EXPECT_EQ(texts("SELECT s.display_name AS v FROM transcripts t JOIN speakers s ON s.id = t.speaker_id WHERE t.meeting_id = ? "
                  "ORDER BY t.audio_start_time",
                  result->meeting_id),
            (std::vector<std::string>{"Anna", "anna", "Anna"}));
  // The names alone would also match if each "Anna" line had its own speaker row; counting
  // distinct ids rules that out.
  EXPECT_EQ(texts("SELECT DISTINCT speaker_id AS v FROM transcripts WHERE meeting_id = ?", result->meeting_id).size(), 2u);
  EXPECT_EQ(texts("SELECT diarization_status AS v FROM meetings WHERE id = ?", result->meeting_id), std::vector<std::string>{"completed"});
  EXPECT_EQ(texts("SELECT source AS v FROM meetings WHERE id = ?", result->meeting_id), std::vector<std::string>{"import"});

  const auto folder = texts("SELECT folder_path AS v FROM meetings WHERE id = ?", result->meeting_id).at(0);
  EXPECT_TRUE(fs::exists(fs::path(folder) / "source.vtt"));
  EXPECT_TRUE(fs::exists(fs::path(folder) / "transcripts.json"));
  EXPECT_TRUE(fs::exists(fs::path(folder) / "metadata.json"));

  std::vector<std::string> stages;
  for (const auto& e : h_.events()) {
    stages.push_back(e.payload["stage"].get<std::string>() + " " + std::to_string(e.payload["progress_percentage"].get<int>()));
  }
  // Comparing the whole list fixes the order as well as the number of events, so an additional or
  // missing step fails.
  EXPECT_EQ(stages, (std::vector<std::string>{"copying 10", "saving 60", "saving 90", "complete 100"}));
}

TEST_F(TranscriptImport, NoNamesLeaveTheSpeakersAlone) {
  const fs::path file = write("notes.SRT", "1\n00:00:00,000 --> 00:00:02,000\nJust a line.\n");
  auto result = run_transcript_import(h_.app(), recordings(), file, "Notes", std::nullopt);
  ASSERT_TRUE(result) << result.error();
  // The single "NULL" shows both that one line was stored and that it has no speaker.
  EXPECT_EQ(texts("SELECT speaker_id AS v FROM transcripts WHERE meeting_id = ?", result->meeting_id),
            std::vector<std::string>{"NULL"});
  EXPECT_EQ(texts("SELECT diarization_status AS v FROM meetings WHERE id = ?", result->meeting_id), std::vector<std::string>{"pending"});
  const auto folder = texts("SELECT folder_path AS v FROM meetings WHERE id = ?", result->meeting_id).at(0);
  EXPECT_TRUE(fs::exists(fs::path(folder) / "source.srt"));  // "SRT" kept in lower case
}

TEST_F(TranscriptImport, StopsBeforeAnyFolderOnNoTextOrCancel) {
  auto empty = run_transcript_import(h_.app(), recordings(), write("blank.txt", "\n \n"), "Blank", std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "The transcript file has no text in it");

  // The text below is importable, so only this flag, set before the call, can stop the run.
  import_slot(h_.app()).cancelled = true;
  auto cancelled = run_transcript_import(h_.app(), recordings(), write("a.txt", "Hello.\n"), "A", std::nullopt);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Import cancelled");
  // One check covers both refusals, because the inputs are written beside this folder and never
  // create it.
  EXPECT_FALSE(fs::exists(recordings()));
}

}  // namespace
}  // namespace app_lib::audio::import
