// Delete everything called as the pages call it: the phrase and recording refusals, and a wipe
// that reaches the meeting folders under the recording preferences' save folder and reports its
// progress to every window.
#include "privacy/wipe.h"

#include <fstream>

#include "audio/recording_commands.h"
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
  void TearDown() override { app_lib::audio::recording_commands::IS_RECORDING = false; }
};

TEST_F(DeleteEverything, RefusesAWrongPhraseAndARunningRecordingBeforeDeletingAnything) {
  for (auto typed : {"delete  everything", "\"delete everything\"", "delete everything."}) {
    EXPECT_EQ(call("api_delete_everything", {{"confirmation", typed}}), (json{"err", "Type \"delete everything\" to confirm."})) << typed;
  }
  app_lib::audio::recording_commands::IS_RECORDING = true;
  EXPECT_EQ(call("api_delete_everything", {{"confirmation", "Delete Everything\n"}}), (json{"err", "Stop the recording first."}));
  EXPECT_EQ(text("SELECT count(*) FROM meetings"), "2");
  EXPECT_EQ(text("SELECT count(*) FROM dictations"), "1");
  EXPECT_TRUE(fs::exists(recordings() / "m1" / "audio.mp4"));
  for (const auto& event : h.events()) EXPECT_NE(event.name, "wipe-progress");
}

TEST_F(DeleteEverything, WipesInsideTheRecordingsFoldersAndReportsEachMeeting) {
  EXPECT_EQ(call("api_delete_everything", {{"confirmation", " DELETE everything "}}),
            json::parse(R"({"sessionsDeleted":2,"sessionsHeld":0,"foldersLeft":0,"vocabularyDeleted":0,"dictationsDeleted":1,"voicesDeleted":0})"));
  EXPECT_FALSE(fs::exists(recordings() / "m1"));
  EXPECT_EQ(text("SELECT count(*) FROM meetings"), "0");
  std::vector<json> progress;
  for (const auto& event : h.events()) {
    if (event.name == "wipe-progress") progress.push_back(event.payload);
  }
  EXPECT_EQ(progress, (std::vector<json>{{{"done", 0}, {"total", 2}}, {{"done", 1}, {"total", 2}}, {{"done", 2}, {"total", 2}}}));
}

}  // namespace
