// The session page's view of one meeting: the whole view of fixture meetings against reviewed
// JSON, and the cases where parts are missing, destinations differ or a read fails.

#include "sessions/view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "database/row_fixture.h"
#include "support/golden.h"

namespace {

namespace fs = std::filesystem;
using brisel_core::database::row_test::ok;
using brisel_core::sessions::view::get_session;
using brisel_core::sessions::view::SessionView;

fs::path fixture(std::string_view name) { return brisel_core::test_support::source_file("brisel-core/tests/sessions/fixtures") / name; }

// Returns a fixture with each {folder} replaced by the test's own folder, so that paths in the SQL
// and in the expected JSON agree. A file that cannot be read becomes empty text.
std::string read_fixture(std::string_view name, const fs::path& folder) {
  std::string text = brisel_core::test_support::golden_text(fixture(name)).value_or("");
  // The search starts again from the beginning after each replacement, so the folder's path must
  // not contain the placeholder itself. The 8 is the length of "{folder}".
  for (std::size_t at; (at = text.find("{folder}")) != std::string::npos;) text.replace(at, 8, folder.string());
  return text;
}

class SessionViewTest : public brisel_core::database::row_test::RowFixture {
 protected:
  // The folder must exist before a test runs, since the audio file is written into it and a stream
  // does not create missing directories.
  void SetUp() override {
    RowFixture::SetUp();
    folder_ = scratch_.path() / "Launch review";
    fs::create_directories(folder_);
  }

  // Turns a failed read into an exception, which gtest reports as a failure with the error text,
  // so tests can use the view directly. Tests that expect an error call get_session themselves.
  SessionView view(std::string_view id) {
    auto v = get_session(pool(), id);
    if (!v) throw std::runtime_error(v.error());
    return std::move(*v);
  }
  // Adds a destination whose URL and name follow from its id. The creation time is given by the
  // caller because it decides which destination is picked, and a null tag makes one that no rule
  // points to.
  void destination(std::string_view id, std::string_view created, bool enabled, brisel_core::database::Value tag) {
    run("INSERT INTO webhooks (id, url, secret, event_types, enabled, created_at, updated_at, name, auto_tag) "
        "VALUES (?, ?, '', '[]', ?, ?, ?, ?, ?)",
        {id, "https://" + std::string(id) + ".example.test", enabled, created, created, "Name " + std::string(id), tag});
  }

  // The fixture meeting's whole view against its reviewed JSON, compared as parsed documents that
  // keep key order: every key, its place and its value.
  void expect_as_reviewed(const std::string& name, std::string_view id) {
    exec(read_fixture(name + ".sql", folder_));
    // The stream is a temporary, closed at the end of this statement, so the five bytes are on
    // disk before the view looks at the file.
    std::ofstream(folder_ / "audio.mp4") << "abcde";
    const std::string actual = view(id).to_json();
    // With exceptions switched off, broken JSON comes back as a discarded value, and the next line
    // can then show the text itself.
    const auto parsed = nlohmann::ordered_json::parse(actual, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << actual;
    const auto expected = nlohmann::ordered_json::parse(read_fixture(name + ".json", folder_));
    // Both documents are written compactly here, so the indentation of the reviewed file does not
    // matter while the order of its keys does.
    if (parsed.dump() != expected.dump()) {
      // The file goes to the general temporary folder, not to the scratch folder, so it can still
      // be compared with the reviewed one after the test.
      const auto dump = fs::temp_directory_path() / (name + ".json.actual");
      std::ofstream(dump) << parsed.dump(2);
      ADD_FAILURE() << "the view differs from fixtures/" << name << ".json; written to " << dump << "\n" << parsed.dump(2);
    }
  }

  brisel_core::test_support::ScratchDir scratch_;
  fs::path folder_;
};

TEST_F(SessionViewTest, TheFixtureMeetingAsReviewed) { expect_as_reviewed("session_view", "meeting-1"); }

// The pages' tests of a meeting with nothing written read this same file.
TEST_F(SessionViewTest, AMeetingWithNothingWrittenAsReviewed) { expect_as_reviewed("session_nothing_written", "meeting-3"); }

// The folder "gone" is never created, so the view has no audio path or size but still gives the
// folder path as stored. The status 'Running' with a capital is passed on unchanged and does not
// count as running.
TEST_F(SessionViewTest, AMeetingWithNothingYet) {
  run("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, diarization_status) VALUES "
      "('meeting-2', 'Bare', '2025-01-10T08:00:00+00:00', '2025-01-10T08:00:00+00:00', ?, 'Running')",
      {(scratch_.path() / "gone").string()});
  EXPECT_EQ(view("meeting-2").to_json(),
            R"({"id":"meeting-2","title":"Bare","startedAt":"2025-01-10T08:00:00+00:00","duration":null,"languages":[],"tag":null,)"
            R"("ruleDestination":null,"sendTarget":null,"outcome":{"status":"none","summary":"","decisions":[],"actions":[],"error":null},)"
            R"("extras":{"consent":null,"markers":[],"gaps":[],"notes":[]},"calendarEvent":null,"lines":[],"speakers":[],)"
            R"("audioPath":null,"audioBytes":null,"folderPath":")" +
                (scratch_.path() / "gone").string() + R"(","diarizationRunning":false,"diarizationStatus":"Running"})");
  EXPECT_EQ(get_session(pool(), "meeting-none").error(), "Session not found");
}

// The rule destination is the enabled one whose tag matches the meeting's. The send target is that
// one if it exists, otherwise the oldest enabled destination without a tag.
TEST_F(SessionViewTest, WhereASendGoes) {
  // The meeting has 'sales' and the tag is 'Sales', so the match below also shows that case is
  // ignored.
  exec("INSERT INTO tags (name, created_at) VALUES ('Sales', '2025-01-01T00:00:00+00:00');"
       "INSERT INTO meetings (id, title, created_at, updated_at, tag) VALUES "
       "('tagged', 'T', '2025-01-10T08:00:00+00:00', '2025-01-10T08:00:00+00:00', 'sales'),"
       "('plain', 'P', '2025-01-10T08:00:00+00:00', '2025-01-10T08:00:00+00:00', NULL)");
  // The ids run against the creation times, so a choice by id would give b for the untagged
  // meeting, where c, the oldest, is expected.
  destination("c", "2025-01-01T00:00:00+00:00", true, nullptr);
  destination("b", "2025-01-02T00:00:00+00:00", true, nullptr);
  destination("a", "2025-01-03T00:00:00+00:00", true, "Sales");
  struct Expected {
    std::optional<std::string> rule, target;
  };
  // Compares the rule destination by name and the send target by id, with nullopt for a meeting
  // that has no target.
  const auto check = [&](std::string_view meeting, const Expected& e) {
    const auto v = view(meeting);
    EXPECT_EQ(v.rule_destination, e.rule) << meeting;
    EXPECT_EQ(v.send_target ? std::optional(v.send_target->id) : std::nullopt, e.target) << meeting;
  };
  check("tagged", {"Name a", "a"});
  check("plain", {std::nullopt, "c"});
  // A disabled rule destination gives way to the send target of an untagged meeting.
  run("UPDATE webhooks SET enabled = 0 WHERE id = 'a'");
  check("tagged", {std::nullopt, "c"});
  run("UPDATE webhooks SET name = NULL WHERE id = 'c'");
  // A destination without a name is shown by its URL.
  EXPECT_EQ(view("plain").send_target->name, "https://c.example.test");
  run("UPDATE webhooks SET enabled = 0");
  check("tagged", {std::nullopt, std::nullopt});
}

// Each part of the view has its own error prefix. Renaming a table away makes just the reads that
// need it fail, and the prefix must then name that part.
TEST_F(SessionViewTest, AFailedReadNamesThePartThatFailed) {
  exec(read_fixture("session_view.sql", folder_));
  // Each table in turn is out of reach for one view.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"summary_processes", "Failed to load the session: "},  // the header joins the job record
      {"transcripts", "Failed to load the session: "},        // and reads the last line's end
      {"transcript_edits", "Failed to load transcript corrections: "},
      {"speakers", "Failed to load speakers: "},
      {"webhooks", "Failed to load destinations: "},
      {"meeting_typed_notes", "Failed to load notes and markers: "},
  };
  for (const auto& [table, prefix] : cases) {
    exec("ALTER TABLE " + table + " RENAME TO " + table + "_away");
    const auto v = get_session(pool(), "meeting-1");
    // The table is put back before anything is asserted, so the next case starts with a complete
    // database.
    exec("ALTER TABLE " + table + "_away RENAME TO " + table);
    ASSERT_FALSE(v) << table;
    EXPECT_TRUE(v.error().starts_with(prefix) && v.error().find("no such table") != std::string::npos) << table << ": " << v.error();
  }
  // With the tables back in place the view loads again, which shows that the failures above came
  // from the renaming and not from the fixture.
  EXPECT_TRUE(get_session(pool(), "meeting-1"));
}

}  // namespace
