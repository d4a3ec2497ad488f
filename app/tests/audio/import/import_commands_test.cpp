// The import commands as the pages call them: starting an import (its task runs in the background
// with a managed recordings folder), checking a file, choosing one in the dialog (played by a
// managed picker), and the state of the import slot.
#include "audio/import/import_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "audio/import/import.h"
#include "audio/import/import_run.h"
#include "database/manager.h"
#include "support/answering_desktop.h"
#include "support/command_harness.h"
#include "support/eventually.h"

namespace app_lib::audio::import {
namespace {

namespace fs = std::filesystem;
using test_support::CommandHarness;

class ImportCommands : public ::testing::Test {
 protected:
  // Some cases set in_progress by hand with no import task behind it, so no task would ever clear
  // it.
  void TearDown() override {
    import_slot(h_.app()).in_progress = false;
    import_slot(h_.app()).cancelled = false;
  }
  // Binary mode keeps the bytes as given, which the size check relies on. The stream is a
  // temporary and closes at the end of its statement, so the file is complete before its path is
  // returned.
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path file = h_.root() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  // Plays the user in the dialog: answers `choice` and remembers the filter it was shown.
  void choose(std::optional<fs::path> choice) {
    // Each call installs a new picker in place of the last one, so a test can choose again. The
    // lambda copies `choice`, which is gone by the time the command asks.
    auto picker = std::make_shared<test_support::AnsweringDesktop>();
    picker->pick = [this, choice](const std::string& name, const std::vector<std::string>& extensions) {
      filter_name_ = name;
      filter_ = extensions;
      return choice;
    };
    h_.app().set_desktop(picker);
  }
  CommandHarness h_;
  std::string filter_name_;
  std::vector<std::string> filter_;
};

TEST_F(ImportCommands, StartAnswersAtOnceAndItsTaskMakesTheMeeting) {
  auto db = h_.open_database();
  ASSERT_TRUE(db);
  // Managed before the command is called, so that the background task puts its folders under the
  // harness's root.
  auto env = std::make_shared<ImportEnv>();
  env->recordings_folder = h_.root() / "recordings";
  ASSERT_TRUE(h_.app().state().manage(env));
  // A subtitle file with one cue, so the import makes exactly one segment and needs no speech
  // engine.
  const fs::path file = write("Standup.srt", "1\n00:00:00,000 --> 00:00:04,000\nMorning.\n");

  // The offset in createdAt is there to check the conversion: 08:30 at +02:00 must be stored as
  // 06:30 UTC.
  auto reply = h_.call("start_import_audio_command", {{"sourcePath", file.string()}, {"title", "Standup"}, {"tag", "Team"},
                                                      {"createdAt", "2024-05-01T08:30:00+02:00"}});
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ(*reply, (nlohmann::json{{"message", "Import started"}}));
  // The reply only says that the task was started; the meeting's id is first known from this
  // event.
  auto complete = h_.wait_for_event("import-complete", std::chrono::seconds(60));
  ASSERT_TRUE(complete);
  const std::string id = complete->payload["meeting_id"];
  EXPECT_EQ(complete->payload["segments_count"], 1);
  // The tag is stored after the slot is free.
  auto row = [&](const std::string& column) {
    auto conn = db->pool()->acquire();
    auto v = (*conn)->fetch_optional<std::optional<std::string>>("SELECT " + column + " AS v FROM meetings WHERE id = ?", {id},
                                                                 [](const brisel_core::database::Row& r) { return r.optional_text("v"); });
    return v && *v && **v ? ***v : std::string("(none)");
  };
  // The completion event can come before the tag is written, so both conditions are polled rather
  // than checked once.
  EXPECT_TRUE(test_support::eventually([&] { return !import_slot(h_.app()).in_progress && row("tag") == "Team"; }));
  EXPECT_EQ(row("created_at"), "2024-05-01T06:30:00+00:00");
}

TEST_F(ImportCommands, StartRefusesABadDateOrARunningImportAndStartsNothing) {
  const fs::path file = write("a.txt", "Hello.\n");
  // 2024-02-30 has the right form but names no day of the calendar. An empty date counts as none
  // given: that case gets past the date check and is refused by the slot instead.
  const struct {
    std::string created_at;
    bool running;
    std::string error;
  } cases[] = {
      {"2024-02-30", false, "'2024-02-30' is not a date (expected YYYY-MM-DD)"},
      {"next week", false, "'next week' is not a date (expected YYYY-MM-DD)"},
      {"", true, "Import already in progress"},
      // The date is read before the slot is looked at.
      {"2024-02-30", true, "'2024-02-30' is not a date (expected YYYY-MM-DD)"},
  };
  for (const auto& c : cases) {
    // Set on every pass, to false as well, so that no case inherits the slot from the one before.
    import_slot(h_.app()).in_progress = c.running;
    auto reply = h_.call("start_import_audio_command", {{"sourcePath", file.string()}, {"title", "A"}, {"createdAt", c.created_at}});
    ASSERT_FALSE(reply) << c.created_at;
    EXPECT_EQ(reply.error(), c.error) << c.created_at;
  }
  // One check after all cases: an import that had started in any of them would have sent progress
  // events.
  EXPECT_TRUE(h_.events().empty());
}

// The name comes back without its extension and the format in capitals. The 13 bytes are the 12
// characters of "Hello there." and the line break.
TEST_F(ImportCommands, ValidateDescribesAFileOrAnswersTheFailure) {
  const fs::path file = write("Notes.txt", "Hello there.\n");
  auto reply = h_.call("validate_audio_file_command", {{"path", file.string()}});
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["path"], file.string());
  EXPECT_EQ((*reply)["filename"], "Notes");
  EXPECT_EQ((*reply)["format"], "TXT");
  EXPECT_EQ((*reply)["size_bytes"], 13);
  EXPECT_TRUE((*reply)["duration_seconds"].is_number());

  // The content does not matter here, as the extension alone is refused. Only the start of the
  // message is compared, which leaves the list of formats free to grow.
  auto refused = h_.call("validate_audio_file_command", {{"path", write("clip.mpeg", "x").string()}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().get<std::string>().starts_with("Unsupported format: .mpeg. Supported: mp4, ")) << refused.error();
}

// A name may hold any character but NUL: a file whose name holds a line break or a tab is checked
// like any other (the import takes it too); a path holding NUL names no file.
TEST_F(ImportCommands, ValidateTakesAFileWhateverCharactersItsNameHolds) {
  for (const std::string name : {"Line\nbreak.txt", "Tab\there.txt", "Return\r.txt"}) {
    SCOPED_TRACE(name);
    const fs::path file = write(name, "Hello there.\n");
    auto reply = h_.call("validate_audio_file_command", {{"path", file.string()}});
    ASSERT_TRUE(reply) << reply.error().dump();
    EXPECT_EQ((*reply)["path"], file.string());
    // Cuts the four characters of ".txt" and must leave the line break or tab in place.
    EXPECT_EQ((*reply)["filename"], name.substr(0, name.size() - 4));
  }
  // The NUL is added as a string of length one, since a literal with "\0" in it would end there
  // when converted to std::string.
  const std::string with_nul = (h_.root() / "a").string() + std::string(1, '\0') + ".txt";
  // This file is what the path names when it is cut at the NUL, as C file functions do. Without it
  // the command would report a missing file even if it cut the path, and the check would prove
  // nothing.
  write("a", "Hello there.\n");
  auto refused = h_.call("validate_audio_file_command", {{"path", with_nul}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().get<std::string>().starts_with("File does not exist: ")) << refused.error();
}

TEST_F(ImportCommands, SelectShowsBothKindsAndAnswersNullWhenNothingIsChosen) {
  choose(std::nullopt);
  auto reply = h_.call("select_and_validate_audio_command");
  ASSERT_TRUE(reply) << reply.error().dump();
  // Closing the dialog is not an error: the command succeeds with null.
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(filter_name_, "Audio and transcripts");
  // 20 audio extensions and 3 transcript ones. It is an ASSERT because the checks below index up
  // to 19 and step 20 from the start.
  ASSERT_EQ(filter_.size(), 23u);
  EXPECT_EQ(filter_.front(), "mp4");
  EXPECT_EQ(filter_[19], "wma");
  EXPECT_EQ(std::vector<std::string>(filter_.begin() + 20, filter_.end()), (std::vector<std::string>{"srt", "vtt", "txt"}));
}

TEST_F(ImportCommands, SelectValidatesTheChosenFile) {
  // The capital extension checks that case is ignored when the kind is chosen. The duration of 4.0
  // is the end of the only cue.
  const fs::path file = write("Standup.SRT", "1\n00:00:00,000 --> 00:00:04,000\nMorning.\n");
  choose(file);
  auto reply = h_.call("select_and_validate_audio_command");
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["format"], "SRT");
  EXPECT_EQ((*reply)["duration_seconds"], 4.0);

  choose(write("empty.wav", ""));
  auto refused = h_.call("select_and_validate_audio_command");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().get<std::string>().starts_with("The file is empty (0 bytes).")) << refused.error();
}

TEST_F(ImportCommands, CancelNeedsARunningImport) {
  auto idle = h_.call("cancel_import_command");
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error(), "No import in progress");
  // A refused cancel must leave the flag alone, or it could count against an import started later.
  EXPECT_FALSE(import_slot(h_.app()).cancelled);
  EXPECT_EQ(*h_.call("is_import_in_progress_command"), false);

  import_slot(h_.app()).in_progress = true;  // as an import task holds the slot
  EXPECT_EQ(*h_.call("is_import_in_progress_command"), true);
  auto cancelled = h_.call("cancel_import_command");
  ASSERT_TRUE(cancelled) << cancelled.error().dump();
  EXPECT_TRUE(cancelled->is_null());
  // No task is running here to act on the flag, so it stays raised until TearDown lowers it.
  EXPECT_TRUE(import_slot(h_.app()).cancelled);
}

}  // namespace
}  // namespace app_lib::audio::import
