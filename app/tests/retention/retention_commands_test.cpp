// The privacy page's retention commands, called by name as the pages call them, against a real
// database and real meeting folders, with the recording preferences naming the recordings folder.

#include "retention/retention.h"

#include "recording/meeting_places.h"
#include "retention/pass_time.h"
#include "retention_fixture.h"
#include "settings/kv.h"
#include "settings/privacy/erasure_run.h"

namespace {
namespace retention_commands_test {

using namespace app_lib::retention::test;
using brisel_core::settings::kv::get_setting;

// The test of the closed database uses RetentionApp directly. Tests on this fixture start with the
// database open and the clock already read once as a pass reads it, before they add any meeting.
class RetentionCommands : public RetentionApp {
 protected:
  void SetUp() override {
    RetentionApp::SetUp();
    // The base set-up runs first and the database opens before the clock is read, because that
    // reading goes through pool().
    open_database();
    // The daily pass of the start, which the passes of the commands measure the clock from.
    (void)app_lib::retention::vouched_time(pool(), *brisel_core::sync::system_clock(), app_lib::retention::Reading::Pass);
  }
};

// The whole answer of api_get_retention when no setting is stored and no meeting exists. It is
// compared as one value, so a field added to or dropped from the view fails the tests that use it.
const json kKeepView = json::parse(R"({"settings":{"audio":"keep","text":"keep","deleteAudioAfterOutcome":false},"nextCount":0,"nextDate":null,"holds":[]})");

// Runs on the base fixture, whose database this test never opens. One set of arguments serves all
// six commands, each of which must come back as an "err" pair whose second element is the message.
TEST_F(RetentionApp, EveryCommandWaitsForTheDatabase) {
  for (auto name : {"api_get_retention", "api_set_retention", "api_preview_retention", "api_set_hold", "api_free_up_audio", "api_get_storage"}) {
    const auto reply = call(name, {{"audio", "7d"}, {"meetingId", "m"}, {"held", true}});
    ASSERT_TRUE(reply.is_array()) << name;
    EXPECT_NE(reply[1].get<std::string>().find("is not managed"), std::string::npos) << name << ": " << reply;
  }
}

TEST_F(RetentionCommands, WithoutMeetingsEverythingIsZero) {
  EXPECT_EQ(call("api_get_retention"), kKeepView);
  EXPECT_EQ(call("api_get_storage"), json::parse(R"({"sessions":0,"bytes":0,"audioBytes":0,"keptCopies":0,"keptCopyBytes":0})"));
  EXPECT_EQ(call("api_preview_retention", {{"audio", "7d"}, {"text", "7d"}}), json::parse(R"({"sessions":0,"recordings":0})"));
  EXPECT_EQ(call("api_free_up_audio"), 0);
  // Called with no arguments, the setter answers with the same view as the getter and leaves the
  // defaults standing.
  EXPECT_EQ(call("api_set_retention"), kKeepView);
}

// Five meetings meet a 7 day audio period, each differing in one thing that decides its audio:
// age, place, a foreign file in the folder, or a hold.
TEST_F(RetentionCommands, SettingAPeriodAppliesItAtOnceToTheProgramsFolders) {
  add("m-old", 8, recordings(), {"audio.mp4", "meeting.md"});
  // Outside the roots: the program's while the folder holds only what the meeting wrote.
  add("m-outside", 8, elsewhere(), {"audio.mp4"});
  // letter.odt is not something a meeting writes, so this folder counts as the user's and its
  // audio stays, although at 8 days it is past the period.
  add("m-outside-users", 8, elsewhere(), {"audio.mp4", "letter.odt"});
  // At 80 days this is far past the period, so only the hold can explain why its audio survives.
  add("m-held", 80, recordings(), {"audio.mp4"}, true);
  add("m-new", 1, recordings(), {"audio.mp4"});

  const json view = call("api_set_retention", {{"audio", "7d"}});
  EXPECT_EQ(view["settings"], json::parse(R"({"audio":"7d","text":"keep","deleteAudioAfterOutcome":false})"));
  // Just the setting named in the call is stored. The other two have no stored value, and the view
  // fills them in as "keep" and false.
  EXPECT_EQ(get_setting(pool(), "retention_audio"), "7d");
  EXPECT_EQ(get_setting(pool(), "retention_text"), std::nullopt);
  EXPECT_EQ(get_setting(pool(), "delete_audio_after_outcome"), std::nullopt);
  EXPECT_EQ(entries(recordings() / "m-old"), (std::vector<std::string>{"meeting.md"}));
  // The emptied folder itself stays. A folder that was removed would be listed as "(gone)", as the
  // text expiry test below expects.
  EXPECT_EQ(entries(elsewhere() / "m-outside"), (std::vector<std::string>{}));
  EXPECT_EQ(entries(elsewhere() / "m-outside-users"), (std::vector<std::string>{"audio.mp4", "letter.odt"}));
  EXPECT_EQ(entries(recordings() / "m-held"), (std::vector<std::string>{"audio.mp4"}));
  EXPECT_EQ(entries(recordings() / "m-new"), (std::vector<std::string>{"audio.mp4"}));
  // Left with audio: the held meeting (listed first, with its time), the one in a folder of the
  // user's (its expiry already past) and the new one.
  EXPECT_EQ(view["holds"], json::parse(R"([{"id":"m-held","title":"Title m-held","heldAt":"2026-07-01T09:00:00+00:00"},
                                           {"id":"m-outside-users","title":"Title m-outside-users","heldAt":null},
                                           {"id":"m-new","title":"Title m-new","heldAt":null}])"));
  // Only m-new is still to come: it is 1 day old, so it falls due in about 6 days. The held
  // meeting and the one already past its expiry are not counted.
  EXPECT_EQ(view["nextCount"], 1);
  EXPECT_TRUE(view["nextDate"].get<std::string>().ends_with("+00:00"));

  // A value equal to the default is still written when the call names it, so the store now holds
  // "keep" and "false" as text, while the audio period left out of this call stays at 7d.
  EXPECT_EQ(call("api_set_retention", {{"text", "keep"}, {"deleteAudioAfterOutcome", false}})["settings"],
            json::parse(R"({"audio":"7d","text":"keep","deleteAudioAfterOutcome":false})"));
  EXPECT_EQ(get_setting(pool(), "retention_text"), "keep");
  EXPECT_EQ(get_setting(pool(), "delete_audio_after_outcome"), "false");
}

TEST_F(RetentionCommands, ARefusedPeriodKeepsWhatWasWrittenBeforeAndRunsNoPass) {
  add("m-old", 40, recordings(), {"audio.mp4"});
  // The settings are taken in the order audio, text, deleteAudioAfterOutcome. The valid 7d is
  // stored, "a week" stops the call, and the third is never reached. The 40 day old audio stays,
  // because the pass would come after the writes.
  EXPECT_EQ(call("api_set_retention", {{"audio", "7d"}, {"text", "a week"}, {"deleteAudioAfterOutcome", true}}), (json{"err", "Unknown period: a week"}));
  EXPECT_EQ(get_setting(pool(), "retention_audio"), "7d");
  EXPECT_EQ(get_setting(pool(), "delete_audio_after_outcome"), std::nullopt);
  EXPECT_EQ(entries(recordings() / "m-old"), (std::vector<std::string>{"audio.mp4"}));

  // A wrong JSON type is refused before anything is written.
  const json wrong = call("api_set_retention", {{"text", 30}});
  ASSERT_TRUE(wrong.is_array());
  EXPECT_EQ(wrong[1], "invalid args `text` for command `api_set_retention`: invalid type: integer `30`, expected a string");
  EXPECT_EQ(get_setting(pool(), "retention_text"), std::nullopt);

  // A call without arguments applies the stored settings.
  EXPECT_EQ(call("api_set_retention")["settings"]["audio"], "7d");
  EXPECT_TRUE(entries(recordings() / "m-old").empty());
}

TEST_F(RetentionCommands, AMeetingOfAnEarlierSaveFolderGoesWithItsRowsUnlessTheFolderIsTheUsers) {
  add("m-a", 40, recordings(), {"audio.mp4", "meeting.md"});
  add("m-b", 40, recordings(), {"audio.mp4", "meeting.md", "letter.odt"});
  auto stores = h.app().state().get<app_lib::shell::Stores>();
  // Pointing the preferences at another folder moves no files. It turns recordings() into an
  // earlier save folder, outside the roots the commands work from.
  ASSERT_TRUE((*stores->open("recording_preferences.json"))->set("preferences", json{{"save_folder", elsewhere().string()}, {"auto_save", true}, {"file_format", "mp4"}}));

  // The text expiry deletes the rows, and the files of the folder the program made, now outside
  // the roots, go with them; a folder the user keeps files of their own in stays theirs.
  EXPECT_EQ(call("api_set_retention", {{"text", "30d"}}), json::parse(R"({"settings":{"audio":"keep","text":"30d","deleteAudioAfterOutcome":false},
                                                                          "nextCount":0,"nextDate":null,"holds":[]})"));
  EXPECT_FALSE(exists("m-a"));
  EXPECT_FALSE(exists("m-b"));
  EXPECT_EQ(entries(recordings() / "m-a"), (std::vector<std::string>{"(gone)"}));
  // The row of m-b is deleted all the same, but its folder is left whole, including the audio and
  // meeting.md that the program wrote there.
  EXPECT_EQ(entries(recordings() / "m-b"), (std::vector<std::string>{"audio.mp4", "letter.odt", "meeting.md"}));
}

TEST_F(RetentionCommands, ThePreviewCountsWithoutTouchingAnything) {
  add("m-31d", 31, recordings(), {"audio.mp4"});
  add("m-10d-outside", 10, elsewhere(), {"audio.mp4"});
  add("m-10d-no-audio", 10, recordings(), {"meeting.md"});
  add("m-held", 300, recordings(), {"audio.mp4"}, true);

  // Only m-31d is older than 30 days and not held. The held meeting is 300 days old and still not
  // counted.
  EXPECT_EQ(call("api_preview_retention", {{"text", "30d"}}), json::parse(R"({"sessions":1,"recordings":0})"));
  // The two are m-31d and m-10d-outside. The meeting without audio has no recording to lose, and
  // the held one is spared.
  EXPECT_EQ(call("api_preview_retention", {{"audio", "7d"}}), json::parse(R"({"sessions":0,"recordings":2})"));
  // A meeting is counted once: m-31d would lose its rows and so counts as a session, not also as a
  // recording, which leaves m-10d-outside as the one recording.
  EXPECT_EQ(call("api_preview_retention", {{"audio", "7d"}, {"text", "30d"}}), json::parse(R"({"sessions":1,"recordings":1})"));
  // Periods are matched by exact case, so a capital D is an unknown period.
  EXPECT_EQ(call("api_preview_retention", {{"audio", "7D"}}), (json{"err", "Unknown period: 7D"}));
  EXPECT_EQ(call("api_preview_retention", {{"audio", "7d"}, {"text", "forever"}}), (json{"err", "Unknown period: forever"}));
  // A null period is accepted rather than refused as a wrong type, and with nothing stored it
  // expires nothing.
  EXPECT_EQ(call("api_preview_retention", {{"audio", nullptr}}), json::parse(R"({"sessions":0,"recordings":0})"));
  EXPECT_EQ(get_setting(pool(), "retention_audio"), std::nullopt);
  EXPECT_EQ(entries(recordings() / "m-31d"), (std::vector<std::string>{"audio.mp4"}));
}

TEST_F(RetentionCommands, HoldsAreSetAndLiftedAndKeepTheirAudio) {
  add("m-1", 50, recordings(), {"audio.mp4"});
  add("m-2", 50, recordings(), {"audio.wav", "notes.md"});
  add("m-3", 50, elsewhere(), {"audio.wav", "letter.odt"});
  add("m-4", 50, elsewhere(), {"audio.wav"});
  EXPECT_EQ(call("api_set_hold", {{"meetingId", "m-1"}, {"held", true}}), nullptr);
  const json holds = call("api_get_retention")["holds"];
  // No audio period is set here, so the list has just the held meeting. With a period set, it also
  // names meetings that are not held but still have audio, as in the 7 day test above.
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0]["id"], "m-1");
  EXPECT_TRUE(holds[0]["heldAt"].get<std::string>().ends_with("+00:00"));

  // Freed are m-2 and m-4. The hold spares m-1, and letter.odt makes the folder of m-3 the user's.
  // Age plays no part, since no period is stored.
  EXPECT_EQ(call("api_free_up_audio"), 2);
  EXPECT_EQ(entries(recordings() / "m-1"), (std::vector<std::string>{"audio.mp4"}));
  EXPECT_EQ(entries(recordings() / "m-2"), (std::vector<std::string>{"notes.md"}));
  EXPECT_EQ(entries(elsewhere() / "m-3"), (std::vector<std::string>{"audio.wav", "letter.odt"}));
  EXPECT_EQ(entries(elsewhere() / "m-4"), (std::vector<std::string>{}));
  EXPECT_TRUE(exists("m-2"));
  // The count is of meetings that lost audio in this run, so a repeat with nothing left to free
  // gives 0.
  EXPECT_EQ(call("api_free_up_audio"), 0);

  EXPECT_EQ(call("api_set_hold", {{"meetingId", "m-1"}, {"held", false}}), nullptr);
  // Lifting a hold that is already lifted succeeds as well, whereas a meeting that does not exist
  // is an error.
  EXPECT_EQ(call("api_set_hold", {{"meetingId", "m-1"}, {"held", false}}), nullptr);
  EXPECT_EQ(call("api_set_hold", {{"meetingId", "meeting-nobody"}, {"held", true}}), (json{"err", "Meeting not found"}));
  EXPECT_EQ(call("api_get_retention")["holds"], json::array());
  {
    // An erasure or delete-everything under way decided what it keeps when it began.
    auto run = brisel_core::settings::privacy::erasure::RUNNING.lock();
    EXPECT_EQ(call("api_set_hold", {{"meetingId", "m-1"}, {"held", true}}), (json{"err", "Wait until the erasure or deletion in progress ends."}));
  }
  EXPECT_EQ(call("api_get_retention")["holds"], json::array());
  // The refused hold left no mark on m-1, so its audio is freed now.
  EXPECT_EQ(call("api_free_up_audio"), 1);

  const json missing = call("api_set_hold", {{"meetingId", "m-1"}});
  EXPECT_EQ(missing[1], "invalid args `held` for command `api_set_hold`: command api_set_hold missing required key held");
  auto conn = *pool().acquire();
  // The trigger makes any update of held_at fail, to show how a database error reaches the page.
  // The row of m-1 must still exist for it to fire, and it does, because freeing audio keeps the
  // rows. 1811 is SQLite's extended code for a constraint raised by a trigger.
  ASSERT_TRUE(conn->execute_script("CREATE TRIGGER no_holds BEFORE UPDATE OF held_at ON meetings BEGIN SELECT RAISE(ABORT, 'holds are frozen'); END"));
  EXPECT_EQ(call("api_set_hold", {{"meetingId", "m-1"}, {"held", true}}),
            (json{"err", "Failed to update the hold: error returned from database: (code: 1811) holds are frozen"}));
}

// Freeing audio leaves the audio of a folder that a held meeting shares with one that is not held.
TEST_F(RetentionCommands, FreeingAudioSparesAFolderAHeldMeetingShares) {
  const auto folder = add("m-held", 5, recordings(), {"audio.mp4"}, true);
  auto conn = *pool().acquire();
  // Inserted by hand so that a second row, not held, names the folder of the held meeting. Judged
  // by its own row alone, m-copy would have its audio freed, and the held meeting would lose it
  // too.
  ASSERT_TRUE(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m-copy', 'Copy', ?, ?, ?)",
                            {brisel_core::database::now_utc(), brisel_core::database::now_utc(), folder.string()}));
  add("m-free", 5, recordings(), {"audio.mp4"});
  // The one freed is m-free, which shows that the run did go on past the shared folder.
  EXPECT_EQ(call("api_free_up_audio"), 1);
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"audio.mp4"}));
  EXPECT_EQ(entries(recordings() / "m-free"), (std::vector<std::string>{}));
}

TEST_F(RetentionCommands, StorageCountsEveryMeetingAndSurvivesALinkLoop) {
  const auto a = add("m-a", 1, recordings(), {});
  write_file(a / "audio.wav", std::string(1000, 'x'));
  write_file(a / "meeting.md", std::string(20, 'x'));
  write_file(a / "nested" / "deeper" / "data.bin", std::string(3, 'x'));
  // Both links point back up into the tree being measured. Following them would count the same
  // files again or never end.
  fs::create_symlink(a, a / "nested" / "deeper" / "back-to-top");
  fs::create_symlink(a / "nested", a / "nested" / "deeper" / "sideways");
  const auto b = add("m-b", 1, elsewhere(), {}, true);
  // The extension in capitals must still count as audio, and so must the files of a held meeting.
  write_file(b / "audio.MP3", std::string(400, 'x'));
  // A meeting without a folder adds no bytes but is still one of the three sessions.
  add("m-c", 1, {}, {});

  // The total is 1000 + 20 + 3 for m-a and 400 for m-b, which makes 1423. Audio is 1000 + 400.
  EXPECT_EQ(call("api_get_storage"), json::parse(R"({"sessions":3,"bytes":1423,"audioBytes":1400,"keptCopies":0,"keptCopyBytes":0})"));
  // Audio a meeting's folder had no room for waits in the data folder: it is the meeting's audio.
  write_file(brisel_core::recording::meeting_places::held_audio_dir(h.data_dir(), a) / "audio_chunk_004.wav", std::string(77, 'x'));
  // The 77 bytes waiting in the data folder raise both sums, to 1500 and 1477.
  EXPECT_EQ(call("api_get_storage"), json::parse(R"({"sessions":3,"bytes":1500,"audioBytes":1477,"keptCopies":0,"keptCopyBytes":0})"));
}

TEST_F(RetentionCommands, ADamagedMeetingRowIsTheCommandsError) {
  auto conn = *pool().acquire();
  // created_at holds text that cannot be read as a time. One such row fails the whole command; it
  // is not skipped or counted as zero.
  ASSERT_TRUE(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m-bad', 'Bad', 'not a time', 'x')"));
  const json failed = call("api_get_storage");
  ASSERT_TRUE(failed.is_array());
  EXPECT_TRUE(failed[1].get<std::string>().starts_with("error occurred while decoding column created_at")) << failed;
  EXPECT_TRUE(call("api_get_retention")[1].get<std::string>().starts_with("Failed to load retention: error occurred while decoding column"));
  EXPECT_EQ(call("api_free_up_audio"), failed);
  // Even with no period given or stored, the preview reads the meetings, so it fails with the same
  // error as the storage count.
  EXPECT_EQ(call("api_preview_retention"), failed);
}

}  // namespace retention_commands_test
}  // namespace
