// The onboarding commands as the pages call them, over a real store file and database: what is
// answered for a missing, broken or foreign record, what a save stores, and what completing writes.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "database/manager.h"
#include "shell/app_notices.h"
#include "shell/store.h"
#include "database/state.h"
#include "support/command_harness.h"
#include "preferences/onboarding.h"

namespace app_lib::onboarding {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture, and so a new harness, for each test. The status file, the store
// and the database all sit in the harness's data folder, so a test can change a file by hand, call
// a command by name and read back what it left on disk.
class OnboardingCommands : public ::testing::Test {
 protected:
  // The database is left closed here, so a test that needs one calls open_database() itself, and
  // CompleteIsRefusedWithoutADatabaseAndWritesNothing can run without it.
  void SetUp() override { ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.data_dir()))); }

  fs::path file() const { return h.data_dir() / "onboarding-status.json"; }
  // Writes past the store and replaces the whole file. The folder is made first because an
  // ofstream does not create missing parents and would write nothing. A store that has read the
  // file before needs reload() to see the new text.
  void write_file(const std::string& text) {
    fs::create_directories(h.data_dir());
    std::ofstream(file()) << text;
  }
  // A missing file reads as an empty string, the same as an empty one, so a test that cares about
  // absence asks fs::exists instead.
  std::string read_file() const {
    std::ifstream in(file());
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void open_database() { ASSERT_TRUE(h.open_database()); }
  // Reads through a connection of its own rather than the application's pool, so it sees what was
  // committed to the file. The columns of all rows are laid end to end in one list: one row of two
  // columns gives two entries.
  std::vector<std::string> row(const std::string& sql) {
    sqlite3* raw = nullptr;
    sqlite3_open((h.data_dir() / "meeting_minutes.sqlite").c_str(), &raw);
    std::vector<std::string> out;
    // SQLite takes a plain function pointer, so the lambda captures nothing and gets `out` through
    // the void pointer. It returns 0 because any other value would stop the query.
    sqlite3_exec(
        raw, sql.c_str(),
        [](void* into, int n, char** values, char**) {
          for (int i = 0; i < n; ++i) static_cast<std::vector<std::string>*>(into)->push_back(values[i] ? values[i] : "NULL");
          return 0;
        },
        &out, nullptr);
    sqlite3_close(raw);
    return out;
  }

  // A record with something for a save to change in several places: a null selection, an old time
  // and an unknown key. Step 2 differs from the default of 1, so reading 2 back shows that the
  // stored record was used.
  static json page_status() {
    return json::parse(R"({"version": "1.0", "completed": false, "current_step": 2,
      "model_status": {"parakeet": "not_downloaded", "summary": "not_downloaded", "selected_summary_model": null},
      "last_updated": "1999-01-01T00:00:00Z", "from_the_page": true})");
  }

  test_support::CommandHarness h;
};

TEST_F(OnboardingCommands, NothingStoredAnswersNullAndLoadsTheDefaultWithoutWriting) {
  for (const char* content : {"", "not json {", "[1, 2]"}) {
    // The first round writes no file at all, so it covers a missing file, not an empty one; it has
    // to come before the rounds that create one.
    if (*content) write_file(content);
    auto answer = h.call("get_onboarding_status");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null()) << content;
    const auto status = load_onboarding_status(h.app());
    EXPECT_FALSE(status.completed);
    EXPECT_EQ(status.current_step, 1);
    EXPECT_FALSE(status.last_updated.empty());
  }
  EXPECT_EQ(read_file(), "[1, 2]") << "loading never writes";
}

TEST_F(OnboardingCommands, AStoredRecordThatDoesNotReadAnswersNullAndStaysOnDisk) {
  // This is valid JSON under the right "status" key, so it is the record's own fields that fail to
  // read, not the file.
  const std::string broken = R"({"status": {"version": "1.0", "current_step": 300, "model_status": {"parakeet": "x", "summary": "y"}, "last_updated": "t"}})";
  write_file(broken);
  auto answer = h.call("get_onboarding_status");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(load_onboarding_status(h.app()).current_step, 1);
  EXPECT_EQ(read_file(), broken);
}

// A damaged status file is kept beside itself as found; a user whose library holds meetings has
// finished the set-up and is not sent through it again, one with an empty library is.
TEST_F(OnboardingCommands, ADamagedStatusIsKeptAndALibraryWithMeetingsSkipsTheSetUp) {
  const std::string sound = json{{"status", page_status()}}.dump();
  // The garbage text is given its length because a plain C string would end at its leading zero
  // byte. The 6 counts five written characters and the literal's closing zero.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"truncated", sound.substr(0, sound.size() / 2)}, {"garbage", std::string("\x00\xff{{{", 6)}, {"array", "[1, 2, 3]"},
      {"wrong types", R"({"status": [1]})"},          {"empty", ""}};
  open_database();
  // The empty library comes first, as the meeting inserted for the second pass stays in the
  // database.
  for (const bool meetings : {false, true}) {
    if (meetings) {
      auto conn = *h.app().state().get<state::AppState>()->pool()->acquire();
      ASSERT_TRUE(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'Kept', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"));
    }
    for (const auto& [kind, text] : kinds) {
      SCOPED_TRACE(kind + (meetings ? " with meetings" : " without meetings"));
      // Copies from the round before are cleared, since the check below expects exactly one copy
      // in each of the ten rounds.
      for (const auto& e : fs::directory_iterator(h.data_dir()))
        if (e.path().filename().string().starts_with("onboarding-status-damaged-")) fs::remove(e.path());
      write_file(text);
      // The file was changed behind the store's back, so the store must read it again before the
      // command asks for the status.
      h.app().state().get<shell::Stores>()->open("onboarding-status.json").value()->reload();
      auto answer = h.call("get_onboarding_status");
      ASSERT_TRUE(answer) << answer.error();
      if (meetings) {
        ASSERT_TRUE(answer->is_object());
        // No text in `kinds` says completed is true (the truncated one was cut from a record that
        // says false), so this answer comes from the library's meetings.
        EXPECT_EQ((*answer)["completed"], true);
      } else {
        EXPECT_TRUE(answer->is_null());
      }
      std::vector<std::string> copies;
      for (const auto& e : fs::directory_iterator(h.data_dir())) {
        if (!e.path().filename().string().starts_with("onboarding-status-damaged-")) continue;
        std::ifstream in(e.path(), std::ios::binary);
        copies.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      // One copy with the same bytes is expected for the empty file too: a list holding one empty
      // string, not an empty list.
      EXPECT_EQ(copies, std::vector<std::string>{text});
      EXPECT_EQ(read_file(), text) << "loading never writes";
    }
  }
}

// A status file that is there and cannot be read (another user's, or here a folder, which reads
// as EISDIR) holds the user's status all the same: a library with meetings is not sent through the
// set-up again, and the file stays.
TEST_F(OnboardingCommands, AStatusThatCannotBeReadSkipsTheSetUpOfALibraryWithMeetings) {
  app_lib::shell::app_notices::Scope notices;  // the unreadable status is told once
  open_database();
  fs::create_directories(file());
  for (const bool meetings : {false, true}) {
    SCOPED_TRACE(meetings ? "with meetings" : "without meetings");
    if (meetings) {
      auto conn = *h.app().state().get<state::AppState>()->pool()->acquire();
      ASSERT_TRUE(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'Kept', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"));
    }
    h.app().state().get<shell::Stores>()->open("onboarding-status.json").value()->reload();
    auto answer = h.call("get_onboarding_status");
    ASSERT_TRUE(answer) << answer.error();
    if (meetings) {
      ASSERT_TRUE(answer->is_object()) << answer->dump();
      EXPECT_EQ((*answer)["completed"], true);
      EXPECT_TRUE(load_onboarding_status(h.app()).completed);
    } else {
      EXPECT_TRUE(answer->is_null());
    }
    EXPECT_TRUE(fs::is_directory(file()));
  }
}

TEST_F(OnboardingCommands, SaveStampsTheTimeDropsUnknownKeysAndNullSelections) {
  auto saved = h.call("save_onboarding_status_cmd", {{"status", page_status()}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_null());
  const json stored = json::parse(read_file());
  // "status" is the only key at the top of the file; the record lies beneath it.
  ASSERT_EQ(stored.size(), 1u);
  const json& status = stored["status"];
  EXPECT_FALSE(status.contains("from_the_page"));
  // The null selected_summary_model is left out of the file, not stored as null.
  EXPECT_EQ(status["model_status"], json::parse(R"({"parakeet": "not_downloaded", "summary": "not_downloaded"})"));
  EXPECT_NE(status["last_updated"], "1999-01-01T00:00:00Z");
  // The page's time ended in "Z"; the stamp put in its place writes UTC as "+00:00".
  EXPECT_TRUE(status["last_updated"].get<std::string>().ends_with("+00:00"));

  auto answer = h.call("get_onboarding_status");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["current_step"], 2);
}

TEST_F(OnboardingCommands, ARecordThatDoesNotReadIsRefusedBeforeTheStoreChanges) {
  ASSERT_TRUE(h.call("save_onboarding_status_cmd", {{"status", page_status()}}));
  const std::string before = read_file();
  // A null selection is accepted, as the save above shows, but a model_status without "summary" is
  // not.
  json no_summary = page_status();
  no_summary["model_status"].erase("summary");
  for (const json& bad : {no_summary, json("text"), json::object()}) {
    auto refused = h.call("save_onboarding_status_cmd", {{"status", bad}});
    EXPECT_FALSE(refused) << bad.dump();
  }
  EXPECT_FALSE(h.call("save_onboarding_status_cmd"));
  // One comparison after all four refusals is enough, as a write by any of them that altered the
  // file would still show.
  EXPECT_EQ(read_file(), before);
}

TEST_F(OnboardingCommands, ResetLeavesAnEmptyStoreAndAnswersNullAgain) {
  ASSERT_TRUE(h.call("save_onboarding_status_cmd", {{"status", page_status()}}));
  auto reset = h.call("reset_onboarding_status_cmd");
  ASSERT_TRUE(reset) << reset.error();
  // The file stays and holds an empty object, so the null answer that follows comes from the
  // missing "status" key.
  EXPECT_EQ(json::parse(read_file()), json::object());
  EXPECT_TRUE(h.call("get_onboarding_status")->is_null());
}

TEST_F(OnboardingCommands, CompleteIsRefusedWithoutADatabaseAndWritesNothing) {
  EXPECT_FALSE(h.call("complete_onboarding", {{"model", nullptr}}));
  // The refused call must not leave a completed status behind, which would mark the set-up as done
  // with no choices stored.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(OnboardingCommands, CompleteWritesTheChoicesAndTheCompletedStatus) {
  open_database();
  ASSERT_TRUE(h.call("save_onboarding_status_cmd", {{"status", page_status()}}));
  EXPECT_FALSE(h.call("complete_onboarding", {{"model", 5}})) << "a number is not a model name";

  // A null model is a valid choice, unlike the number above: it finishes the set-up without a
  // summary model.
  auto done = h.call("complete_onboarding", {{"model", nullptr}, {"transcriptProvider", "localWhisper"}, {"transcriptModel", "tiny"}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->is_null());
  EXPECT_EQ(row("SELECT provider, model FROM transcript_settings WHERE id = '1'"), (std::vector<std::string>{"localWhisper", "tiny"}));
  EXPECT_TRUE(row("SELECT provider FROM settings").empty()) << "no summary model: settings untouched";
  auto status = load_onboarding_status(h.app());
  EXPECT_TRUE(status.completed);
  // The record saved earlier stood at step 2, not completed and with the summary "not_downloaded";
  // completing has replaced all three.
  EXPECT_EQ(status.current_step, 6);
  EXPECT_EQ(status.model_status.summary, "skipped");
  EXPECT_EQ(status.model_status.selected_transcript_model, "tiny");

  // Again with a summary model and nothing chosen for transcription: the hardware default (no
  // Metal here) fills both transcription columns.
  ASSERT_TRUE(h.call("complete_onboarding", {{"model", "qwen3.5:2b"}}));
  // The row is new, as settings was empty after the first completion. "NULL" is how row() shows a
  // null column.
  EXPECT_EQ(row("SELECT provider, model, whisperModel, ollamaEndpoint FROM settings WHERE id = '1'"),
            (std::vector<std::string>{"builtin-ai", "qwen3.5:2b", "large-v3", "NULL"}));
  // The earlier localWhisper and tiny are replaced: leaving the transcription choice out does not
  // keep the one stored before.
  EXPECT_EQ(row("SELECT provider, model FROM transcript_settings WHERE id = '1'"),
            (std::vector<std::string>{"parakeet", "parakeet-tdt-0.6b-v3-int8"}));
  status = load_onboarding_status(h.app());
  EXPECT_TRUE(status.completed);
  EXPECT_EQ(status.model_status.summary, "downloaded");
  EXPECT_EQ(status.model_status.selected_summary_model, "qwen3.5:2b");
}

}  // namespace
}  // namespace app_lib::onboarding
