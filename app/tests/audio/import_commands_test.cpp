// The import commands as the pages call them: checking a file, choosing one in the dialog (played
// by a managed picker), and the state of the import slot.
#include "audio/import_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "audio/import.h"
#include "shell/file_dialog.h"
#include "support/command_harness.h"

namespace app_lib::audio::import {
namespace {

namespace fs = std::filesystem;
using test_support::CommandHarness;

class ImportCommands : public ::testing::Test {
 protected:
  // Both flags are globals that outlive the fixture, so a test that sets them would otherwise
  // change the result of the next one.
  void TearDown() override {
    IMPORT_IN_PROGRESS = false;
    IMPORT_CANCELLED = false;
  }
  // Binary mode keeps the byte count exact on every platform. The temporary stream closes at the
  // end of its statement, so the content is on disk before the path is returned.
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path file = h_.root() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  // Plays the user in the dialog: answers `choice` and remembers the filter it was shown.
  void choose(std::optional<fs::path> choice) {
    auto picker = std::make_shared<shell::FilePicker>();
    // The lambda writes to the fixture's members through this but holds its own copy of the
    // choice, which is a parameter and gone once choose() returns.
    picker->pick = [this, choice](const std::string& name, const std::vector<std::string>& extensions) {
      filter_name_ = name;
      filter_ = extensions;
      return choice;
    };
    ASSERT_TRUE(h_.app().state().manage(picker));
  }
  CommandHarness h_;
  std::string filter_name_;
  std::vector<std::string> filter_;
};

TEST_F(ImportCommands, ValidateDescribesAFileOrAnswersTheFailure) {
  const fs::path file = write("Notes.txt", "Hello there.\n");
  auto reply = h_.call("validate_audio_file_command", {{"path", file.string()}});
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["path"], file.string());
  // The name comes without its extension, and the format is the extension in capitals.
  EXPECT_EQ((*reply)["filename"], "Notes");
  EXPECT_EQ((*reply)["format"], "TXT");
  // Twelve characters and the newline make 13 bytes.
  EXPECT_EQ((*reply)["size_bytes"], 13);
  EXPECT_TRUE((*reply)["duration_seconds"].is_number());

  // The refusal names the extension as its reason; the content is a single byte that is not a real
  // clip.
  auto refused = h_.call("validate_audio_file_command", {{"path", write("clip.mpeg", "x").string()}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().get<std::string>().starts_with("Unsupported format: .mpeg. Supported: mp4, ")) << refused.error();
}

TEST_F(ImportCommands, SelectShowsBothKindsAndAnswersNullWhenNothingIsChosen) {
  choose(std::nullopt);
  auto reply = h_.call("select_and_validate_audio_command");
  ASSERT_TRUE(reply) << reply.error().dump();
  // Closing the dialog without a choice is a success with a null answer, not an error.
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(filter_name_, "Audio and transcripts");
  // The 20 audio and video extensions come first, at indexes 0 to 19, followed by the 3 transcript
  // ones.
  ASSERT_EQ(filter_.size(), 23u);
  EXPECT_EQ(filter_.front(), "mp4");
  EXPECT_EQ(filter_[19], "wma");
  EXPECT_EQ(std::vector<std::string>(filter_.begin() + 20, filter_.end()), (std::vector<std::string>{"srt", "vtt", "txt"}));
}

TEST_F(ImportCommands, SelectValidatesTheChosenFile) {
  // The capital extension must be recognised too. The length expected below is the end of the only
  // cue, 4 seconds.
  const fs::path file = write("Standup.SRT", "1\n00:00:00,000 --> 00:00:04,000\nMorning.\n");
  choose(file);
  auto reply = h_.call("select_and_validate_audio_command");
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["format"], "SRT");
  EXPECT_EQ((*reply)["duration_seconds"], 4.0);

  // Takes the first picker out before choose() registers another, as choose() asserts that its
  // manage call succeeds.
  h_.app().state().unmanage<shell::FilePicker>();
  choose(write("empty.wav", ""));
  auto refused = h_.call("select_and_validate_audio_command");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().get<std::string>().starts_with("The file is empty (0 bytes).")) << refused.error();
}

TEST_F(ImportCommands, CancelNeedsARunningImport) {
  auto idle = h_.call("cancel_import_command");
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error(), "No import in progress");
  // A refused cancel must not leave the flag set, or it could stop an import started later.
  EXPECT_FALSE(IMPORT_CANCELLED);
  EXPECT_EQ(*h_.call("is_import_in_progress_command"), false);

  IMPORT_IN_PROGRESS = true;  // as an import task holds the slot
  EXPECT_EQ(*h_.call("is_import_in_progress_command"), true);
  auto cancelled = h_.call("cancel_import_command");
  ASSERT_TRUE(cancelled) << cancelled.error().dump();
  EXPECT_TRUE(cancelled->is_null());
  // The command only raises the flag; no import task is running here to react to it.
  EXPECT_TRUE(IMPORT_CANCELLED);
}

}  // namespace
}  // namespace app_lib::audio::import
