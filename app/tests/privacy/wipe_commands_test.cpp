// Delete everything called as the pages call it: the phrase and recording refusals, and a wipe
// that reaches the meeting folders under the recording preferences' save folder and reports its
// progress to every window.
#include "privacy/wipe.h"

#include <fstream>

#include "audio/import/import.h"
#include "audio/recording/recording_commands.h"
#include "privacy_fixture.h"
#include "shell/store.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class DeleteEverything : public app_lib::test_support::PrivacyCommands {
 protected:
  fs::path recordings() const { return h.root() / "recordings"; }

  void SetUp() override {
    PrivacyCommands::SetUp();
    auto stores = std::make_shared<app_lib::shell::Stores>(h.data_dir());
    ASSERT_TRUE(h.app().state().manage(stores));
    ASSERT_TRUE((*stores->open("recording_preferences.json"))
                    ->set("preferences", json{{"save_folder", recordings().string()}, {"auto_save", true}, {"file_format", "mp4"}}));
    fs::create_directories(recordings() / "m1");
    std::ofstream(recordings() / "m1" / "audio.mp4") << "x";
    exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m1', 't', 't', 't', '" +
         (recordings() / "m1").string() + "'), ('m2', 't', 't', 't', NULL)");
    exec("INSERT INTO dictations (id, text, created_at) VALUES ('x1', 'a', 't')");
  }
};

TEST_F(DeleteEverything, RefusesAWrongPhraseAndARunningRecordingBeforeDeletingAnything) {
  for (auto typed : {"delete  everything", "\"delete everything\"", "delete everything."}) {
    EXPECT_EQ(call("api_delete_everything", {{"confirmation", typed}}), (json{"err", "Type \"delete everything\" to confirm."})) << typed;
  }
  app_lib::audio::recording_commands::running_flags(h.app()).recording = true;
  EXPECT_EQ(call("api_delete_everything", {{"confirmation", "Delete Everything\n"}}), (json{"err", "Stop the recording first."}));
  app_lib::audio::recording_commands::running_flags(h.app()).recording = false;
  app_lib::audio::import::import_slot(h.app()).in_progress = true;
  EXPECT_EQ(call("api_delete_everything", {{"confirmation", "delete everything"}}), (json{"err", "Wait until the recording or import in progress ends."}));
  app_lib::audio::import::import_slot(h.app()).in_progress = false;
  EXPECT_EQ(text("SELECT count(*) FROM meetings"), "2");
  EXPECT_EQ(text("SELECT count(*) FROM dictations"), "1");
  EXPECT_TRUE(fs::exists(recordings() / "m1" / "audio.mp4"));
  for (const auto& event : h.events()) EXPECT_NE(event.name, "wipe-progress");
}

TEST_F(DeleteEverything, WipesInsideTheRecordingsFoldersAndReportsEachMeeting) {
  EXPECT_EQ(call("api_delete_everything", {{"confirmation", " DELETE everything "}}),
            json::parse(R"({"sessionsDeleted":2,"sessionsHeld":0,"foldersLeft":0,"vocabularyDeleted":0,"dictationsDeleted":1,"voicesDeleted":0,
                                    "pagesLeft":0,"complete":true})"));
  EXPECT_FALSE(fs::exists(recordings() / "m1"));
  EXPECT_EQ(text("SELECT count(*) FROM meetings"), "0");
  std::vector<json> progress;
  for (const auto& event : h.events()) {
    if (event.name == "wipe-progress") progress.push_back(event.payload);
  }
  EXPECT_EQ(progress, (std::vector<json>{{{"done", 0}, {"total", 2}}, {{"done", 1}, {"total", 2}}, {{"done", 2}, {"total", 2}}}));
}

// Nothing of a deleted meeting stays in the data folder: earlier runs' log lines named its title
// and folder, and the old log files go with it. Logging goes on into a fresh file.
TEST_F(DeleteEverything, NoDeletedMeetingsTitleOrFolderStaysInTheDataFolder) {
  const fs::path folder = recordings() / "Zyxwv review";
  fs::create_directories(folder);
  std::ofstream(folder / "meeting.md") << "# Zyxwv review\n";
  exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m3', 'Zyxwv review', 't', 't', '" + folder.string() + "')");
  std::optional<app_lib::test_support::DataFolderLog> log;
  log.emplace(h.data_dir(), "2026-05-05T09:00:00.000000Z INFO  app_lib::api::api: api_save_transcript called for meeting: Zyxwv review, folder_path: " +
                                folder.string() + "\n");
  // A copy of the database kept at an earlier start.
  fs::create_directories(h.data_dir() / "meeting_minutes-copy-20260101T000000Z");
  std::ofstream(h.data_dir() / "meeting_minutes-copy-20260101T000000Z" / "meeting_minutes.sqlite") << "Zyxwv review";
  ASSERT_TRUE(call("api_delete_everything", {{"confirmation", "delete everything"}}).is_object());
  brisel_core::log::info("app_lib::privacy::wipe", "a line after the wipe");
  for (const auto& e : fs::recursive_directory_iterator(h.data_dir())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(bytes.find("Zyxwv"), std::string::npos) << e.path();
  }
  EXPECT_FALSE(fs::exists(log->file().string() + ".1"));
  std::ifstream fresh(log->file());
  const std::string lines{std::istreambuf_iterator<char>(fresh), std::istreambuf_iterator<char>()};
  EXPECT_NE(lines.find("a line after the wipe"), std::string::npos) << lines;
}

}  // namespace
