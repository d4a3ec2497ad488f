// Everywhere a meeting's words lie beside its rows and folder, against each way of removing it
// (each erasure mode, the single delete, delete-everything), called by name as the pages call
// them: the program's staged exports, the held and per-source audio in the data folder, and tags
// and send rules naming the person. After each removal, every file and folder name and content of
// the home is searched for the name.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "audio/diarization/job.h"
#include "audio/import/import_inbox.h"
#include "database/repositories/meeting.h"
#include "export/export.h"
#include "privacy/privacy_fixture.h"
#include "recording/meeting_places.h"
#include "shell/store.h"

namespace {

namespace fs = std::filesystem;
namespace places = brisel_core::recording::meeting_places;
using nlohmann::json;

constexpr std::string_view kName = "Anna Berg";

class RemovalPlaces : public app_lib::test_support::PrivacyCommands, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    PrivacyCommands::SetUp();
    h.use_memory_secrets();
    fs::create_directories(recordings());
    auto stores = std::make_shared<app_lib::shell::Stores>(h.data_dir());
    ASSERT_TRUE(h.app().state().manage(stores));
    ASSERT_TRUE((*stores->open("recording_preferences.json"))
                    ->set("preferences", json{{"save_folder", recordings().string()}, {"auto_save", true}, {"file_format", "mp4"}}));
  }

  fs::path recordings() const { return h.root() / "recordings"; }
  fs::path folder() const { return recordings() / "Sync with Anna Berg"; }

  static void write(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }

  // An online meeting naming her in its title, her line and its outcome, with its folder, the
  // audio its folder had no room for and the per-source audio of its speaker separation.
  // `voice`: the speaker's name (a single delete keeps the voices, whatever they are called).
  void her_meeting(const std::string& voice = "Anna Berg") {
    const std::string at = "'2026-05-01T09:00:00+00:00'";
    exec("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES ('anna', '" + voice + "', " + at + ", " + at + ");"
         "INSERT INTO meetings (id, title, created_at, updated_at, folder_path, platform) VALUES ('m', 'Sync with Anna Berg', " + at + ", " + at +
         ", '" + folder().string() + "', 'zoom');"
         "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker_id) VALUES "
         "('l1', 'm', 'Anna Berg opened the budget.', '0', 0, 'anna'), ('l2', 'm', 'Thanks Anna Berg, agreed.', '0', 3, NULL);"
         "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES ('m', 'completed', '2026-05-01T09:00:00+00:00', '2026-05-01T09:00:00+00:00', "
         "'{\"markdown\":\"## Summary\\nAnna Berg agreed.\"}');");
    write(folder() / "audio.wav", std::string(64, '\0'));
    write(folder() / "meeting.md", "# Sync with Anna Berg\n");
    write(places::held_audio_dir(h.data_dir(), folder()) / "audio_chunk_001.wav", std::string(64, '\0'));
    const auto per_source = places::per_source_audio_dir(h.data_dir(), folder());
    write(per_source / "mic_only.wav", std::string(64, '\0'));
    write(per_source / "sys_only.wav", std::string(64, '\0'));
  }

  // The removal by name: an erasure mode, "delete" (the meeting's own delete) or "wipe".
  json remove(const std::string& how) {
    if (how == "delete") return call("api_delete_meeting", {{"meetingId", "m"}});
    if (how == "wipe") return call("api_delete_everything", {{"confirmation", "delete everything"}});
    return call("api_erasure_apply", {{"query", kName}, {"mode", how}});
  }
};

INSTANTIATE_TEST_SUITE_P(All, RemovalPlaces, ::testing::Values("replace", "removeLines", "deleteSessions", "delete", "wipe"));

TEST_P(RemovalPlaces, NothingOfTheMeetingNamesHerAnywhereInTheHome) {
  const std::string how = GetParam();
  her_meeting(how == "delete" ? "Bo" : "Anna Berg");
  for (const auto* format : {"md", "pdf", "docx"}) {
    const json staged = call("api_export_session",
                             {{"meetingId", "m"}, {"format", format}, {"include", {{"outcome", true}, {"transcript", true}, {"speakers", true}, {"recording", false}}}});
    ASSERT_TRUE(staged.is_array() && staged.size() == 1) << staged;
  }
  ASSERT_FALSE(app_lib::test_support::places_naming(h.root(), kName).empty());

  const json answer = remove(how);
  ASSERT_TRUE(answer.is_object()) << answer;
  if (answer.contains("complete")) {
    EXPECT_EQ(answer["complete"], true);
    EXPECT_EQ(answer["foldersLeft"], 0);
  }
  EXPECT_EQ(app_lib::test_support::places_naming(h.root(), kName), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(h.root() / "cache" / "exports")) << "no staged copy of any meeting stays";

  if (how == "replace" || how == "removeLines") {
    // The per-source audio follows the folder's new name, where the separation looks for it.
    auto meeting = brisel_core::database::repositories::meeting::MeetingsRepository::get_meeting_metadata(pool(), "m");
    ASSERT_TRUE(meeting && *meeting && (*meeting)->folder_path);
    const fs::path moved = *(*meeting)->folder_path;
    EXPECT_NE(moved, folder());
    const auto online = app_lib::audio::diarization::resolve_online_paths(h.app(), **meeting, moved);
    ASSERT_TRUE(online) << "the separation still takes the two-channel path";
    EXPECT_TRUE(fs::exists(online->system));
    EXPECT_TRUE(fs::exists(places::held_audio_dir(h.data_dir(), moved) / "audio_chunk_001.wav"));
  } else {
    EXPECT_FALSE(fs::exists(places::per_source_audio_dir(h.data_dir(), folder())));
    EXPECT_FALSE(fs::exists(places::held_audio_dir(h.data_dir(), folder())));
  }
}

// A tag naming the person is a name she is found under: the search counts it, every mode takes it
// off the meetings it acts on and deletes it with the send rule on it (the receipt says so), unless
// a held meeting carries it, when it is kept and counted. Delete-everything keeps tags and rules.
TEST_P(RemovalPlaces, ATagNamingHerGoesWithItsRuleUnlessAHeldMeetingCarriesIt) {
  const std::string how = GetParam();
  if (how == "delete") GTEST_SKIP() << "a single delete names no person";
  exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 'Sync', '2026-05-01T09:00:00+00:00', '2026-05-01T09:00:00+00:00'), "
       "('kept', 'Kept', '2026-05-02T09:00:00+00:00', '2026-05-02T09:00:00+00:00'), "
       "('other', 'Other', '2026-05-03T09:00:00+00:00', '2026-05-03T09:00:00+00:00');");
  for (const auto& [meeting, tag] : {std::pair{"m", "Anna Berg"}, {"other", "Anna Berg, Sales"}, {"kept", "Anna Berg, Sales"}}) {
    ASSERT_EQ(call("api_set_meeting_tag", {{"meetingId", meeting}, {"tag", tag}})["name"], tag);
  }
  exec("UPDATE meetings SET held_at = '2026-06-01T00:00:00+00:00' WHERE id = 'kept'");
  for (const auto* tag : {"Anna Berg", "Anna Berg, Sales"}) {
    const json made = call("api_create_destination", {{"name", std::string("To ") + tag}, {"url", "https://example.invalid/in"}, {"secret", ""},
                                                      {"sendTranscript", false}, {"sendConsent", false}});
    ASSERT_TRUE(made.is_object()) << made;
    ASSERT_FALSE(call("api_set_destination_rule", {{"id", made["id"]}, {"tag", tag}}).is_array());
  }
  const json before = call("api_erasure_search", {{"query", kName}});
  EXPECT_EQ(before["matches"].size(), 3u) << before;
  EXPECT_EQ(before["otherMentions"], 2);

  const json answer = remove(how);
  ASSERT_TRUE(answer.is_object()) << answer;
  if (how == "wipe") {
    EXPECT_EQ(text("SELECT group_concat(name, '|') FROM (SELECT name FROM tags ORDER BY name)"), "Anna Berg|Anna Berg, Sales");
    EXPECT_EQ(text("SELECT count(*) FROM webhooks WHERE auto_tag IS NOT NULL"), "2");
    return;
  }
  EXPECT_EQ(answer["rulesEnded"], 1);
  EXPECT_EQ(answer["tagsKept"], 1);
  EXPECT_EQ(answer["complete"], true);
  // Only the tag the held meeting carries is left, with its rule.
  EXPECT_EQ(text("SELECT group_concat(name, '|') FROM tags"), "Anna Berg, Sales");
  EXPECT_EQ(text("SELECT group_concat(auto_tag, '|') FROM webhooks"), "Anna Berg, Sales");
  EXPECT_EQ(text("SELECT group_concat(id || '=' || ifnull(tag, '-'), '|') FROM (SELECT id, tag FROM meetings ORDER BY id)"),
            how == "deleteSessions" ? "kept=Anna Berg, Sales" : "kept=Anna Berg, Sales|m=-|other=-");
  const json after = call("api_erasure_search", {{"query", kName}});
  EXPECT_EQ(after["matches"].size(), 1u) << "the held meeting alone";
  EXPECT_EQ(after["otherMentions"], 1) << "the kept tag";
}

// Files opened with the program wait in the import inbox under their own names: delete-everything
// empties it, an erasure takes the ones named after her (and the one waiting for the pages goes
// from the slot), and the single delete, which names nobody, leaves it.
TEST_P(RemovalPlaces, TheImportInboxLosesWhatTheRemovalReaches) {
  const std::string how = GetParam();
  her_meeting(how == "delete" ? "Bo" : "Anna Berg");
  const auto inbox = app_lib::import_inbox::inbox_root(h.app());
  ASSERT_TRUE(inbox);
  std::map<std::string, fs::path> copies;
  for (const auto* name : {"Call with Anna Berg.wav", "Standup.wav"}) {
    write(h.root() / "outside" / name, std::string(64, '\0'));
    auto copy = app_lib::import_inbox::bring_in(*inbox, h.root() / "outside" / name);
    ASSERT_TRUE(copy) << copy.error();
    copies[name] = *copy;
  }
  app_lib::import_inbox::set_pending(h.app(), copies["Call with Anna Berg.wav"].string());

  ASSERT_TRUE(remove(how).is_object());
  const bool erasure = how != "delete" && how != "wipe";
  EXPECT_EQ(fs::exists(copies["Call with Anna Berg.wav"]), how == "delete");
  EXPECT_EQ(fs::exists(copies["Standup.wav"]), how != "wipe");
  EXPECT_EQ(fs::exists(copies["Call with Anna Berg.wav"].parent_path()), how == "delete") << "its folder goes with it";
  EXPECT_EQ(app_lib::import_inbox::take_pending(h.app()).has_value(), how == "delete") << (erasure ? "an erasure" : how);
}

// The user recorded her meeting into one recordings folder and has chosen another since: the
// folder the save stored is still the program's while it holds only what the recording wrote, and
// each removal takes it (or renames it and takes her name out); one holding a file of the user's
// is left whole, and the answer says so: the erasure is not complete, delete-everything counts it,
// the single delete names it.
TEST_P(RemovalPlaces, AMeetingInAnEarlierRecordingsFolderIsRemovedOrCountedAsLeft) {
  const std::string how = GetParam();
  if (how == "removeLines") GTEST_SKIP() << "replace takes the same folder pass";
  const fs::path earlier = h.root() / "Earlier recordings";
  const fs::path later = h.root() / "Later recordings";
  fs::create_directories(later);
  auto stores = h.app().state().get<app_lib::shell::Stores>();
  auto prefs = [&](const fs::path& folder) {
    ASSERT_TRUE((*stores->open("recording_preferences.json"))
                    ->set("preferences", json{{"save_folder", folder.string()}, {"auto_save", true}, {"file_format", "mp4"}}));
  };
  for (const bool users_file : {false, true}) {
    SCOPED_TRACE(users_file ? "with a file of the user's" : "only what the recording wrote");
    fs::remove_all(earlier);
    exec("DELETE FROM meetings; DELETE FROM speakers WHERE id != 'speaker-me'; DELETE FROM erasure_receipts;");
    const fs::path folder = earlier / "Sync with Anna Berg";
    write(folder / "audio.wav", std::string(64, '\0'));
    if (users_file) write(folder / "agenda.txt", "for the call");
    prefs(earlier);
    const json saved = call("api_save_transcript", {{"meetingTitle", "Sync with Anna Berg"},
                                                    {"transcripts", json::array({{{"id", "p"}, {"text", "Anna Berg opened the budget."},
                                                                                  {"timestamp", "00:00"}, {"audio_start_time", 0}}})},
                                                    {"folderPath", folder.string()}});
    ASSERT_TRUE(saved.is_object()) << saved;
    ASSERT_TRUE(fs::exists(folder / "meeting.md"));
    prefs(later);
    const std::string id = saved["meeting_id"];

    const json answer = how == "delete" ? call("api_delete_meeting", {{"meetingId", id}}) : remove(how);
    ASSERT_TRUE(answer.is_object()) << answer;
    const auto left = app_lib::test_support::places_naming(earlier, kName);
    if (!users_file) {
      EXPECT_EQ(left, std::vector<std::string>{});
      EXPECT_EQ(app_lib::test_support::places_naming(later, kName), std::vector<std::string>{});
      EXPECT_EQ(fs::exists(folder), false) << "taken, or renamed with her name out";
      EXPECT_EQ(answer.value("complete", true), true);
      EXPECT_EQ(answer.value("foldersLeft", 0), 0);
      EXPECT_EQ(answer.value("stayed", json::array()), json::array());
      continue;
    }
    // Left whole, her name and all, and said.
    EXPECT_TRUE(fs::exists(folder / "agenda.txt"));
    EXPECT_FALSE(left.empty());
    if (how == "delete") {
      EXPECT_EQ(answer["stayed"], json::array({folder.string()}));
    } else {
      EXPECT_EQ(answer["foldersLeft"], 1);
      EXPECT_EQ(answer.value("complete", false), false);
    }
  }
}

}  // namespace
