// The write-up's input text, read from a real database: corrections win, stamps and speakers are
// rendered as the pipeline expects, and the typed notes follow the lines.

#include "outcome/input_text.h"

#include <gtest/gtest.h>

#include "database/repositories/recording_extras.h"
#include "database/row_fixture.h"
#include "llm/builtin_models.h"
#include "outcome/template_choice.h"

namespace {
namespace input_text_test {

using namespace brisel_core;
namespace extras = database::repositories::recording_extras;

// Seeds one meeting and two speakers in a database, builds the write-up's input text from them and
// compares it character for character. The helpers insert lines and save typed notes for meeting
// m, and text() reads both back through outcome_input_text, so a test has to write its rows before
// it asks for the text. The failure test takes tables away one after the other to see which read
// the error names. The last test uses no database and checks the template choice on both sides of
// a model size.
class InputText : public database::row_test::RowFixture {
 protected:
  void SetUp() override {
    RowFixture::SetUp();
    add_meeting("m");
    exec("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES "
         "('spk-a', 'Speaker A', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00'), "
         "('spk-b', 'Bo', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00')");
  }

  // The timestamp column gets the same 00:00 for each line, so the stamps the tests expect can
  // only come from audio_start_time.
  void line(std::string_view id, std::optional<double> t, std::string_view text, std::optional<std::string_view> speaker) {
    run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker_id) VALUES (?, 'm', ?, '00:00', ?, ?)",
        {id, text, t, speaker});
  }

  // The error is streamed only when the expectation fails, so error() is not read on a success.
  // After a failure the placeholder makes the caller's comparison fail as well, without touching a
  // missing value.
  std::string text() {
    auto built = outcome::outcome_input_text(pool(), "m");
    EXPECT_TRUE(built.has_value()) << built.error();
    return built.value_or("<failed>");
  }

  void notes(std::vector<extras::TypedNote> typed) {
    extras::RecordingExtras bundle;
    bundle.notes = std::move(typed);
    database::row_test::ok(extras::RecordingExtrasRepository::save(pool(), "m", bundle));
  }
};

TEST_F(InputText, Golden) {
  line("l-late", 3725.9, "Wrap up", "spk-a");
  line("l-ship", 187, "We ship on Thursday", "spk-a");
  line("l-tie", 187, "Same start, inserted later", std::nullopt);
  line("l-early", -2, "Before the start", std::nullopt);
  line("l-none", std::nullopt, "No time", "spk-b");
  line("l-blank", std::nullopt, "  ", std::nullopt);
  // A speaker id with no row: the line shows without a name.
  exec("PRAGMA foreign_keys = OFF; INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker_id) "
       "VALUES ('l-ghost', 'm', 'Ghost speaker', '00:00', 600, 'spk-gone'); PRAGMA foreign_keys = ON;");
  // Corrections: the text and, where named, the speaker win.
  exec("INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES "
       "('m', 'l-ship', 'We ship on Friday', NULL, '2026-07-20T10:00:00+00:00'), "
       "('m', 'l-late', NULL, 'spk-b', '2026-07-20T10:00:00+00:00')");

  // Lines without a start come first, in insertion order, although l-blank sorts before l-none by
  // id. Minutes do not roll over into hours: 3725.9 is cut to 3725 seconds, 62 * 60 + 5, hence
  // 62:05. The text of two blanks is kept and gets the separating blank in front, which makes
  // three.
  EXPECT_EQ(text(),
            " Bo: No time\n"
            "   \n"
            "[00:00] Before the start\n"
            "[03:07] Speaker A: We ship on Friday\n"
            "[03:07] Same start, inserted later\n"
            "[10:00] Ghost speaker\n"
            "[62:05] Bo: Wrap up");
}

TEST_F(InputText, NotesFollowTheLinesAfterAnEmptyLine) {
  EXPECT_EQ(text(), "") << "neither lines nor notes";
  notes({{.t = 65.9, .text = "Budget agreed"}, {.t = -1, .text = "Send the deck"}, {.t = 5, .text = "Start"}});
  // The note at -1 is stamped 00:00 yet comes after 01:05, so the order does not follow the
  // rendered stamps.
  EXPECT_EQ(text(), "\nNotes typed during the meeting:\n[00:05] Start\n[01:05] Budget agreed\n[00:00] Send the deck")
      << "notes alone: not blank, so the pipeline runs on them";
  line("l1", 1, "Hello", "spk-a");
  EXPECT_EQ(text(), "[00:01] Speaker A: Hello\n\nNotes typed during the meeting:\n[00:05] Start\n[01:05] Budget agreed\n[00:00] Send the deck");
}

TEST_F(InputText, AFailedReadNamesWhatFailed) {
  exec("DROP TABLE transcript_edits");
  auto lines = outcome::outcome_input_text(pool(), "m");
  ASSERT_FALSE(lines.has_value());
  EXPECT_TRUE(lines.error().starts_with("Failed to load transcript: ")) << lines.error();
  // The edits table comes back with bare columns, so the line read succeeds again and the notes
  // are what fails.
  exec("CREATE TABLE transcript_edits (meeting_id TEXT, line_id TEXT, text TEXT, speaker_id TEXT, created_at TEXT); "
       "DROP TABLE meeting_typed_notes");
  auto notes = outcome::outcome_input_text(pool(), "m");
  ASSERT_FALSE(notes.has_value());
  EXPECT_TRUE(notes.error().starts_with("Failed to load notes: ")) << notes.error();
}

// The catalogue's entries are 1,019, 1,221, 2,374 and 2,614 MB: the boundary needs one resized.
TEST(TemplateChoice, TheCompactTemplateStopsAt1500MB) {
  using outcome::outcome_template_for;
  {
    // The inner block ends this override before the next one begins, so the two sizes never
    // overlap.
    llm::builtin_models::SizeOverride resized("qwen3.5:4b", 1499);
    EXPECT_EQ(outcome_template_for("builtin-ai", "qwen3.5:4b"), "standard_meeting_compact");
    EXPECT_EQ(outcome_template_for("openai", "qwen3.5:4b"), "standard_meeting");
  }
  llm::builtin_models::SizeOverride resized("qwen3.5:4b", 1500);
  EXPECT_EQ(outcome_template_for("builtin-ai", "qwen3.5:4b"), "standard_meeting");
}

}  // namespace input_text_test
}  // namespace
