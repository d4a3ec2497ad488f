// A recording whose folder was moved out of the recordings folder (or renamed in it) and whose
// program was then killed: the next start finds its checkpoints where the folder went, by the name
// the pages' copy knows, through the record of followed folders in the data folder; the recovered
// meeting names that folder and its delete leaves nothing. The record names the meeting (after
// its title): the erasure, delete-everything and the single delete leave no entry of it.
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>

#include "api/api_fixture.h"
#include "audio/codec/encode_ffmpeg.h"
#include "audio/recording/followed_record.h"
#include "audio/recording/recording_places.h"
#include "recording/metadata_file.h"
#include "retention/retention.h"
#include "support/scratch_dir.h"
#include "support/small_disk.h"

namespace app_lib::audio {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using brisel_core::test_support::read_file;
using brisel_core::test_support::write_file;
using brisel_core::test_support::ScratchDir;
using brisel_core::test_support::SmallDisk;

// Half a second of a tone, encoded as a checkpoint would be.
void write_checkpoint(const fs::path& file) {
  std::vector<float> samples(24'000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(2.0f * float(M_PI) * 440.0f * float(i) / 48'000.0f);
  auto encoded = encode_ffmpeg::encode_single_audio(std::as_bytes(std::span(samples)), 48'000, 1, file);
  ASSERT_TRUE(encoded) << encoded.error();
}

class FollowedAtStart : public api::test::ApiApp {
 protected:
  fs::path record_file() { return h.data_dir() / followed_record::kFileName; }
  std::size_t carry_over(brisel_core::database::Pool* pool = nullptr) {
    return recording_places::carry_over(h.data_dir(), retention::recordings_roots(h.app()), pool);
  }
  // What a run killed during the recording left: checkpoints and lines where the folder was
  // followed to, and the record naming the folder's names.
  void left_by_kill(const std::string& id, const fs::path& first, const fs::path& followed) {
    fs::create_directories(followed / ".checkpoints");
    write_checkpoint(followed / ".checkpoints" / "audio_chunk_000.mp4");
    write_checkpoint(followed / ".checkpoints" / "audio_chunk_001.mp4");
    write_file(followed / "transcripts.json", R"({"segments":[{"text":"Send the figures to Anna"}]})");
    // The recording's identity, as its saver writes it at the start.
    write_file(followed / "metadata.json", json{{"status", "recording"}, {"recording_id", id}, {"first_folder", first.string()}}.dump());
    followed_record::put(h.data_dir(), {id, {first, followed}, followed});
  }
  // A meeting saved in `folder`, whose folder the user then deleted in the file manager (its row stays).
  std::string saved_with_its_folder_gone(const fs::path& folder) {
    fs::create_directories(folder);
    const std::string id = save("M0 budget", json::array({line("Line of M0", 0)}), folder);
    fs::remove_all(folder);
    return id;
  }
  json ask(std::string_view command, const fs::path& folder) { return call(command, json{{"meetingFolder", folder.string()}, {"sampleRate", 48000}}); }
};

TEST_F(FollowedAtStart, AKilledRecordingIsRecoveredWhereItsFolderWentAndItsDeleteLeavesNothing) {
  const fs::path recs = fs::canonical(recordings());
  const fs::path documents = fs::canonical(elsewhere()) / "Documents";
  struct Case {
    const char* name;
    fs::path first, followed;
  };
  const Case cases[] = {
      {"moved into another folder of the home", recs / "Budget with Anna_2026-12-29_03-52", documents / "Budget with Anna_2026-12-29_03-52"},
      {"renamed inside the recordings folder", recs / "Standup_2026-12-29_04-00", recs / "Standup, renamed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    left_by_kill(std::string("killed-run-") + c.name, c.first, c.followed);
    // What the pages' copy knows is the first name: nothing is there.
    EXPECT_EQ(ask("has_audio_checkpoints", c.first), false);

    EXPECT_EQ(carry_over(), 1u);
    EXPECT_EQ(ask("has_audio_checkpoints", c.first), true);
    EXPECT_EQ(ask("read_folder_transcripts", c.first).size(), 1u);
    const json recovered = ask("recover_audio_from_checkpoints", c.first);
    EXPECT_EQ(recovered.value("status", ""), "success") << recovered;
    EXPECT_TRUE(fs::exists(c.followed / "audio.mp4"));
    const std::string id = save("Budget", json::array(), c.first);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {id}), c.followed.string());
    EXPECT_FALSE(fs::exists(record_file())) << "the record goes once the meeting's row names the folder";
    // The mark the killed recording left (its lock went with its process) goes with its checkpoints.
    write_file(c.followed / ".recording-in-progress", "pid 1\nlocked 1\n");
    EXPECT_TRUE(call("cleanup_checkpoints", json{{"meetingFolder", c.first.string()}}).is_null());
    EXPECT_FALSE(fs::exists(c.followed / ".checkpoints"));
    EXPECT_FALSE(fs::exists(c.followed / ".recording-in-progress"));

    const json deleted = call("api_delete_meeting", json{{"meetingId", id}});
    EXPECT_EQ(deleted.value("stayed", json::array()), json::array()) << deleted;
    EXPECT_FALSE(fs::exists(c.followed)) << "the delete reaches the folder where the recording went";
  }
}

// A meeting's folder was deleted by the user (its row stays), and the user gave a new recording's
// folder that name, before Done or after it, then the program was killed before the save. The
// folder's pieces are the new recording's (its metadata names it), never the old meeting's: the
// next start neither finishes them as the old meeting's audio nor lets its row take them; the
// recording is recovered as a meeting of its own in a folder of its own, and each delete takes
// only its own meeting's files. Before Done the page's copy was told the new name; after it, the
// copy knows the first one.
TEST_F(FollowedAtStart, ARecordingGivenADeletedMeetingsFolderNameIsRecoveredAsItsOwnMeeting) {
  const fs::path recs = fs::canonical(recordings());
  struct Case {
    const char* name;
    bool copy_knows_the_new_name;
    bool rename_seen;  // the program saw the rename before the kill: the record names the folder
  };
  const Case cases[] = {
      {"renamed 0.3 s before Done", true, true},
      {"renamed 1 s after Done", false, true},
      {"renamed 1 s after Done, killed before the program looked", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path old_folder = recs / ("Budget review " + std::to_string(++n));
    const std::string m0 = saved_with_its_folder_gone(old_folder);
    ASSERT_FALSE(m0.empty());

    const std::string recording = "killed-run-" + std::to_string(n);
    const fs::path first = recs / ("Meeting_2026-12-29_11-0" + std::to_string(n));
    left_by_kill(recording, first, old_folder);
    write_file(old_folder / "metadata.json", json{{"status", "recording"}, {"recording_id", recording}, {"first_folder", first.string()}}.dump());
    if (!c.rename_seen) ASSERT_TRUE(followed_record::drop(h.data_dir(), [](const followed_record::Entry&) { return true; }));

    // The start: the record is carried over; the saved meetings' audio is finished.
    EXPECT_EQ(carry_over(&pool()), 1u);
    const json finished = call("finish_saved_meetings_audio", json::object());
    EXPECT_EQ(finished, json::array()) << "nothing is finished as M0's audio";
    EXPECT_FALSE(fs::exists(old_folder)) << "the recording's folder is given a name no row names";
    const auto own = recording_places::folder_of_record(first);
    ASSERT_TRUE(own);
    EXPECT_NE(*own, old_folder);
    EXPECT_FALSE(fs::exists(*own / "audio.mp4"));
    EXPECT_EQ(call("meeting_audio_state", json{{"meetingId", m0}}).value("unfinished", true), false);

    // The pages' copy of the recording is saved as a meeting of its own.
    const fs::path known = c.copy_knows_the_new_name ? old_folder : first;
    EXPECT_EQ(ask("has_audio_checkpoints", known), true);
    EXPECT_EQ(ask("recover_audio_from_checkpoints", known).value("status", ""), "success");
    const std::string r = save("Recovered", json::array({line("Send the figures to Anna", 0)}), known);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {r}), own->string());
    EXPECT_EQ(text("SELECT recording_id AS v FROM meetings WHERE id = ?", {r}), recording);
    EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {m0}), old_folder.string());

    const json deleted_m0 = call("api_delete_meeting", json{{"meetingId", m0}});
    EXPECT_EQ(deleted_m0.value("stayed", json::array()), json::array()) << deleted_m0;
    EXPECT_TRUE(fs::exists(*own / "audio.mp4")) << "deleting M0 leaves the recording's audio";
    const json deleted_r = call("api_delete_meeting", json{{"meetingId", r}});
    EXPECT_EQ(deleted_r.value("stayed", json::array()), json::array()) << deleted_r;
    EXPECT_FALSE(fs::exists(*own));
  }
}

// A recording's folder that neither a row nor the record names, because a kill came before the
// program could write its name: the user renamed it just before the kill (before the saver looked),
// or a start was killed between giving it a name of its own and recording that name. The next start
// finds it by the identity its pieces carry: the pages' copy, which knows an earlier name, is saved
// as its meeting, and each delete takes only its own meeting's files. A folder of a meeting saved
// from its recording, and one an earlier version wrote (no identity), are never taken so.
TEST_F(FollowedAtStart, ARecordingUnderANameNoRowOrRecordNamesIsFoundByItsIdentity) {
  const fs::path recs = fs::canonical(recordings());
  struct Case {
    const char* name;
    bool start_killed;  // the record names the name the folder had before the killed start renamed it
  };
  const Case cases[] = {{"renamed by the user just before the kill", false}, {"renamed by a start killed before it recorded the name", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path old_folder = recs / ("Budget review " + std::to_string(++n));
    const std::string m0 = saved_with_its_folder_gone(old_folder);
    ASSERT_FALSE(m0.empty());

    const std::string recording = "unnamed-run-" + std::to_string(n);
    const fs::path first = recs / ("Meeting_2026-12-29_12-2" + std::to_string(n));
    const fs::path now = recs / (old_folder.filename().string() + "_2");
    left_by_kill(recording, first, now);
    ASSERT_TRUE(followed_record::drop(h.data_dir(), [](const followed_record::Entry&) { return true; }));
    if (c.start_killed) followed_record::put(h.data_dir(), {recording, {first, old_folder}, old_folder});

    EXPECT_EQ(carry_over(&pool()), 1u);
    EXPECT_EQ(call("finish_saved_meetings_audio", json::object()), json::array()) << "nothing is finished as M0's audio";
    EXPECT_EQ(recording_places::folder_of_record(first), now);
    if (c.start_killed) EXPECT_EQ(recording_places::folder_of_record(old_folder), now);
    const auto entries = followed_record::read(h.data_dir());
    ASSERT_EQ(entries.size(), 1u) << "the record names the folder now, for a start after another kill";
    EXPECT_EQ(entries[0].folder, now);

    EXPECT_EQ(ask("has_audio_checkpoints", first), true);
    EXPECT_EQ(ask("recover_audio_from_checkpoints", first).value("status", ""), "success");
    const std::string r = save("Recovered", json::array({line("Send the figures to Anna", 0)}), first);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {r}), now.string());
    EXPECT_EQ(text("SELECT recording_id AS v FROM meetings WHERE id = ?", {r}), recording);

    const json deleted_m0 = call("api_delete_meeting", json{{"meetingId", m0}});
    EXPECT_EQ(deleted_m0.value("stayed", json::array()), json::array()) << deleted_m0;
    EXPECT_TRUE(fs::exists(now / "audio.mp4")) << "deleting M0 leaves the recording's audio";
    const json deleted_r = call("api_delete_meeting", json{{"meetingId", r}});
    EXPECT_EQ(deleted_r.value("stayed", json::array()), json::array()) << deleted_r;
    EXPECT_FALSE(fs::exists(now));
  }

  // Renamed after their saves: a meeting saved from its recording keeps its row and its name, and
  // so does a folder of an earlier version's recording.
  struct Saved {
    const char* name;
    std::optional<std::string> recording;
  };
  const Saved saved[] = {{"saved from its recording", "saved-run"}, {"of no known recording", std::nullopt}};
  for (const auto& c : saved) {
    SCOPED_TRACE(c.name);
    const fs::path first = recs / (std::string("Retro ") + c.name), now = recs / (std::string("Retro, renamed ") + c.name);
    fs::create_directories(first / ".checkpoints");
    write_checkpoint(first / ".checkpoints" / "audio_chunk_000.mp4");
    json metadata{{"status", "recording"}, {"first_folder", first.string()}};
    if (c.recording) metadata["recording_id"] = *c.recording;
    write_file(first / "metadata.json", metadata.dump());
    const std::string id = save("Retro", json::array({line("Hello", 0)}), first);
    ASSERT_FALSE(id.empty());
    fs::rename(first, now);
    EXPECT_EQ(carry_over(&pool()), 0u);
    EXPECT_TRUE(fs::exists(now)) << "left where the user put it";
    EXPECT_FALSE(fs::exists(record_file()));
  }
}

// A name an older recording's folder had at its start, which another recording's folder holds now
// (the user's copy of an older recording, named after it, or a later recording that took the free
// name), and a run killed after Done: the pages' copy of the recording lying at the name is
// recovered from that folder and saved as naming it, never the older one's, whether the older one
// was found by its identity or is in the record; deleting the meeting leaves the older folder.
TEST_F(FollowedAtStart, ANameAnotherRecordingsFolderHoldsNowLeadsToThatFolder) {
  const fs::path recs = fs::canonical(recordings());
  const bool in_record[] = {false, true};
  int n = 0;
  for (const bool recorded : in_record) {
    SCOPED_TRACE(recorded ? "the older one in the record" : "the older one found by its identity");
    const fs::path first = recs / ("Meeting_2026-12-29_13-4" + std::to_string(++n)), older = recs / ("Old backup " + std::to_string(n));
    const std::string old_id = "older-" + std::to_string(n), new_id = "newer-" + std::to_string(n);
    left_by_kill(old_id, first, older);
    write_file(older / "metadata.json", json{{"status", "recording"}, {"recording_id", old_id}, {"first_folder", first.string()}}.dump());
    if (!recorded) ASSERT_TRUE(followed_record::drop(h.data_dir(), [](const followed_record::Entry&) { return true; }));
    fs::create_directories(first / ".checkpoints");
    write_checkpoint(first / ".checkpoints" / "audio_chunk_000.mp4");
    write_file(first / "metadata.json", json{{"status", "recording"}, {"recording_id", new_id}, {"first_folder", first.string()}}.dump());

    EXPECT_GE(carry_over(&pool()), 1u) << "the older one is taken up";
    // Where the name leads: the newer one's folder (which may have been given a name of its own,
    // the record naming the name for the older one).
    const fs::path now = recording_places::folder_of_record(first).value_or(first);
    EXPECT_EQ(brisel_core::recording::metadata_file::recording_of(now), new_id);
    EXPECT_EQ(recording_places::folder_of_record(older), older);
    EXPECT_EQ(ask("recover_audio_from_checkpoints", first).value("status", ""), "success");
    EXPECT_TRUE(fs::exists(now / "audio.mp4"));
    EXPECT_FALSE(fs::exists(older / "audio.mp4")) << "the older one's pieces are left to it";
    const std::string r = save("Recovered", json::array({line("Hello", 0)}), first);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {r}), now.string());
    EXPECT_EQ(text("SELECT recording_id AS v FROM meetings WHERE id = ?", {r}), new_id);
    const json deleted = call("api_delete_meeting", json{{"meetingId", r}});
    EXPECT_EQ(deleted.value("stayed", json::array()), json::array()) << deleted;
    EXPECT_FALSE(fs::exists(now));
    EXPECT_TRUE(fs::exists(older / ".checkpoints" / "audio_chunk_001.mp4")) << "the older recording's folder stays whole";
  }
}

// A recording's folder the user renamed to a deleted meeting's folder name just before a kill, and
// then copied: its identity lies in two folders, so neither is taken up as its meeting, but the one
// under the other meeting's name is given a name of its own, so that deleting that meeting takes
// none of the recording's pieces.
TEST_F(FollowedAtStart, ACopiedRecordingUnderAnotherMeetingsNameIsMovedOffIt) {
  const fs::path recs = fs::canonical(recordings());
  const fs::path taken = recs / "Budget review", copy = recs / "Budget review copy", first = recs / "Meeting_2026-12-29_13-55";
  fs::create_directories(taken);
  const std::string m0 = save("M0 budget", json::array({line("Line of M0", 0)}), taken);
  ASSERT_FALSE(m0.empty());
  fs::remove_all(taken);
  left_by_kill("copied-run", first, taken);
  ASSERT_TRUE(followed_record::drop(h.data_dir(), [](const followed_record::Entry&) { return true; }));
  write_file(taken / "metadata.json", json{{"status", "recording"}, {"recording_id", "copied-run"}, {"first_folder", first.string()}}.dump());
  fs::copy(taken, copy, fs::copy_options::recursive);

  EXPECT_EQ(carry_over(&pool()), 0u) << "neither copy is guessed at";
  EXPECT_FALSE(fs::exists(taken)) << "moved off the other meeting's name";
  EXPECT_TRUE(fs::exists(recs / "Budget review_2" / ".checkpoints" / "audio_chunk_001.mp4"));
  const json deleted = call("api_delete_meeting", json{{"meetingId", m0}});
  EXPECT_EQ(deleted.value("stayed", json::array()), json::array()) << deleted;
  for (const fs::path& kept : {recs / "Budget review_2", copy}) {
    EXPECT_TRUE(fs::exists(kept / ".checkpoints" / "audio_chunk_000.mp4")) << kept << " keeps the recording's pieces";
  }
}

// A saved meeting whose audio a kill (or a full disk) left unfinished is still finished at the next
// start as its own: the pieces are of the recording it was saved from. So are pieces a recording
// wrote before its identity was kept.
TEST_F(FollowedAtStart, ASavedMeetingsUnfinishedAudioIsStillFinishedAsItsOwn) {
  const fs::path recs = fs::canonical(recordings());
  struct Case {
    const char* name;
    std::optional<std::string> recording;
  };
  const Case cases[] = {{"pieces of the recording it was saved from", "run-1-recording"}, {"pieces of no known recording", std::nullopt}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = recs / ("Standup " + std::to_string(++n));
    fs::create_directories(folder / ".checkpoints");
    write_checkpoint(folder / ".checkpoints" / "audio_chunk_000.mp4");
    json metadata{{"status", "recording"}};
    if (c.recording) metadata["recording_id"] = *c.recording;
    write_file(folder / "metadata.json", metadata.dump());
    const std::string id = save("Standup", json::array({line("Hello", 0)}), folder);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(text("SELECT recording_id AS v FROM meetings WHERE id = ?", {id}), c.recording);
    EXPECT_EQ(call("meeting_audio_state", json{{"meetingId", id}}).value("unfinished", false), true);
    const json finished = call("finish_saved_meetings_audio", json::object());
    ASSERT_EQ(finished.size(), 1u) << finished;
    EXPECT_EQ(finished[0].value("status", ""), "success") << finished;
    EXPECT_TRUE(fs::exists(folder / "audio.mp4"));
  }
}

// The record a kill leaves is the one a running recording keeps: its folder is in it from the
// moment it is followed to a new place, wherever it goes next, until the meeting's row names it.
TEST_F(FollowedAtStart, ARecordingFollowedToANewPlaceIsInTheRecordUntilItsMeetingIsSaved) {
  const fs::path recs = fs::canonical(recordings());
  const fs::path documents = fs::canonical(elsewhere()) / "Documents";
  const fs::path first = recs / "Review_2026-12-29_04-30";
  fs::create_directories(first / ".checkpoints");
  fs::create_directories(documents);
  auto places = recording_places::RecordingPlaces::open(first, h.data_dir());
  ASSERT_TRUE(places) << places.error();
  EXPECT_FALSE(fs::exists(record_file())) << "a folder where it was made needs no record";

  fs::rename(first, documents / "Review");
  ASSERT_TRUE((*places)->check_now());
  auto entries = followed_record::read(h.data_dir());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].folder, documents / "Review");
  EXPECT_EQ(entries[0].names, (std::vector<fs::path>{first, documents / "Review"}));

  // Renamed again after the stop, while the page's save is on its way.
  const std::string recording = (*places)->recording();
  places->reset();
  fs::rename(documents / "Review", documents / "Review, final");
  EXPECT_EQ(recording_places::folder_of_record(first), documents / "Review, final");
  entries = followed_record::read(h.data_dir());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].folder, documents / "Review, final");

  // The page's save names the recording by the identity its stop handed over.
  const json saved = call("api_save_transcript", json{{"meetingTitle", "Review"}, {"transcripts", json::array()}, {"folderPath", first.string()},
                                                      {"recordingId", recording}});
  ASSERT_TRUE(saved.is_object()) << saved.dump();
  const std::string id = saved.value("meeting_id", "");
  EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {id}), (documents / "Review, final").string());
  EXPECT_FALSE(fs::exists(record_file()));
}

// The user put a file of their own into the moved folder before the kill: the recording is
// recovered from the program's own files there, and the delete leaves the user's file.
TEST_F(FollowedAtStart, AFolderHoldingAFileOfTheUsersIsRecoveredAndTheFileStays) {
  const fs::path recs = fs::canonical(recordings());
  const fs::path documents = fs::canonical(elsewhere()) / "Documents";
  const fs::path first = recs / "Shared", followed = documents / "Shared";
  left_by_kill("shared", first, followed);
  write_file(followed / "taxes.ods", "the user's");

  EXPECT_EQ(carry_over(), 1u);
  EXPECT_EQ(ask("has_audio_checkpoints", first), true);
  const json recovered = ask("recover_audio_from_checkpoints", first);
  EXPECT_EQ(recovered.value("status", ""), "success") << recovered;
  EXPECT_TRUE(fs::exists(followed / "audio.mp4"));
  const std::string id = save("Shared", json::array(), first);
  EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {id}), followed.string());
  EXPECT_TRUE(call("cleanup_checkpoints", json{{"meetingFolder", first.string()}}).is_null());

  const json deleted = call("api_delete_meeting", json{{"meetingId", id}});
  EXPECT_NE(deleted.value("stayed", json::array()), json::array()) << "the delete says the folder stayed: " << deleted;
  EXPECT_EQ(read_file(followed / "taxes.ods"), "the user's");
}

// A followed folder absent at a start (its disk unmounted) is looked for again at the next one:
// the meeting the pages' copy saved meanwhile under the folder's first name names the folder once
// it is back. An entry absent for longer than the bound goes.
TEST_F(FollowedAtStart, AFolderAwayAtOneStartIsFoundAtTheNext) {
  const fs::path recs = fs::canonical(recordings());
  const fs::path disk = fs::canonical(elsewhere()) / "disk";
  const fs::path first = recs / "Offsite_2026-12-29_06-10", followed = disk / "Offsite";
  left_by_kill("offsite", first, followed);
  fs::rename(disk, fs::canonical(elsewhere()) / "unmounted");
  followed_record::put(h.data_dir(), {"old", {recs / "Old", disk / "Old"}, disk / "Old",
                                      std::chrono::system_clock::now() - followed_record::kAwayFor - std::chrono::hours(1)});

  EXPECT_EQ(carry_over(), 0u);
  std::vector<std::string> left;
  for (const auto& entry : followed_record::read(h.data_dir())) left.push_back(entry.id);
  EXPECT_EQ(left, std::vector<std::string>{"offsite"}) << "the absent folder's entry waits; the one away too long goes";
  // The pages' copy saved the lines under the first name, where nothing is.
  exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m', 'Offsite', '2026-12-29T06:10:00+00:00', "
       "'2026-12-29T06:10:00+00:00', ?)",
       {first.string()});

  fs::rename(fs::canonical(elsewhere()) / "unmounted", disk);
  EXPECT_EQ(carry_over(&pool()), 1u);
  EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = 'm'", {}), followed.string());
  EXPECT_FALSE(fs::exists(record_file())) << "the row names the folder now";
  const json state = call("meeting_audio_state", json{{"meetingId", "m"}});
  EXPECT_EQ(state.value("unfinished", false), true) << state;
}

// A followed folder's disk unplugged and plugged in again under another mount point ("DISK1"
// beside the stale "DISK"): the next start finds the folder there by the identity its pieces carry,
// and the meeting the pages' copy saved meanwhile under the first name names it.
TEST_F(FollowedAtStart, AFolderWhoseDiskCameBackUnderAnotherMountPointIsFoundThere) {
  const fs::path recs = fs::canonical(recordings());
  const fs::path at = fs::canonical(elsewhere());
  auto disk = SmallDisk::make(at / "DISK", 16 << 20);
  if (!disk) GTEST_SKIP() << "a disk of the test's own is a tmpfs mount, which needs root";
  const fs::path first = recs / "Offsite_2026-12-29_14-10", followed = at / "DISK" / "Offsite";
  left_by_kill("offsite-disk", first, followed);
  auto back = SmallDisk::make(at / "DISK1", 16 << 20);
  ASSERT_TRUE(back);
  fs::copy(followed, at / "DISK1" / "Offsite", fs::copy_options::recursive);
  disk.reset();
  exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m', 'Offsite', '2026-12-29T14:10:00+00:00', "
       "'2026-12-29T14:10:00+00:00', ?)",
       {first.string()});

  EXPECT_EQ(carry_over(&pool()), 1u);
  EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = 'm'", {}), (at / "DISK1" / "Offsite").string());
  EXPECT_FALSE(fs::exists(record_file())) << "the row names the folder now";
  const json state = call("meeting_audio_state", json{{"meetingId", "m"}});
  EXPECT_EQ(state.value("unfinished", false), true) << state;
  const json deleted = call("api_delete_meeting", json{{"meetingId", "m"}});
  EXPECT_EQ(deleted.value("stayed", json::array()), json::array()) << deleted;
  EXPECT_FALSE(fs::exists(at / "DISK1" / "Offsite"));
}

// While the program runs, the user gives a recording's folder the name of a deleted meeting's
// folder, then deletes that meeting: what lies at the meeting's folder name is another recording's
// (its pieces say so), so the delete takes none of it. Only
// the recording a meeting was saved from is that meeting's to remove.
TEST_F(FollowedAtStart, AMeetingsRemovalTakesNothingOfAnotherRecordingAtItsFolderName) {
  const fs::path recs = fs::canonical(recordings());
  struct Case {
    const char* name;
    std::optional<std::string> saved_from;  // the deleted meeting's recording
    const char* erasure = nullptr;          // an erasure of the person it names in this mode, not a delete
  };
  const Case cases[] = {{"a meeting saved with no recording", std::nullopt},
                        {"a meeting saved from another recording", "its-own-recording"},
                        {"an erasure of the person a meeting saved with no recording names", std::nullopt, "deleteSessions"},
                        {"an erasure replacing the person's name", std::nullopt, "replace"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path taken = recs / ("Taken " + std::to_string(++n));
    fs::create_directories(taken);
    if (c.saved_from) write_file(taken / "metadata.json", json{{"status", "completed"}, {"recording_id", *c.saved_from}}.dump());
    const std::string m0 = save("T 0", json::array({line("Line of T 0 with Alice Brown", 0)}), taken);
    ASSERT_FALSE(m0.empty());
    EXPECT_EQ(text("SELECT recording_id AS v FROM meetings WHERE id = ?", {m0}), c.saved_from);
    fs::remove_all(taken);

    // Another recording's folder, renamed by the user to the deleted folder's name.
    const fs::path other = recs / ("Meeting X " + std::to_string(n));
    left_by_kill("rec-x-" + std::to_string(n), other, other);
    write_file(other / "audio.mp4", "the other recording's audio");
    write_file(other / "own.txt", "the user's");
    fs::rename(other, taken);

    const json deleted = c.erasure ? call("api_erasure_apply", json{{"query", "Alice Brown"}, {"mode", c.erasure}})
                                   : call("api_delete_meeting", json{{"meetingId", m0}});
    EXPECT_TRUE(deleted.is_object()) << deleted;
    const bool replaced = c.erasure && std::string_view(c.erasure) == "replace";
    EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) AS v FROM meetings WHERE id = ?", {m0}), replaced ? "1" : "0");
    EXPECT_FALSE(fs::exists(taken / "meeting.md")) << "nothing of the meeting is written into the other recording's folder";
    EXPECT_EQ(read_file(taken / "audio.mp4"), "the other recording's audio") << "the other recording's audio stays";
    EXPECT_TRUE(fs::exists(taken / ".checkpoints" / "audio_chunk_000.mp4"));
    EXPECT_EQ(read_file(taken / "own.txt"), "the user's");
    EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) AS v FROM meeting_removals", {}), "0") << "the removal is over: nothing of it is left to take";
  }
}

TEST_F(FollowedAtStart, RemovalsLeaveNoEntryOfWhatTheyRemoved) {
  const fs::path recs = fs::canonical(recordings());
  const fs::path documents = fs::canonical(elsewhere()) / "Documents";
  struct Case {
    const char* name;
    std::string_view command;
    json args;
    std::vector<std::string> left;  // the ids of the entries left
  };
  const Case cases[] = {
      {"an erasure of Anna", "api_erasure_apply", {{"query", "Anna"}, {"mode", "replace"}}, {"plain", "saved"}},
      {"the single delete", "api_delete_meeting", {{"meetingId", "m"}}, {"anna", "plain"}},
      {"delete everything", "api_delete_everything", {{"confirmation", "delete everything"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM meetings");
    fs::remove(record_file());
    followed_record::put(h.data_dir(), {"anna", {recs / "Call with Anna", documents / "Call with Anna"}, documents / "Call with Anna"});
    followed_record::put(h.data_dir(), {"plain", {recs / "Standup", documents / "Standup"}, documents / "Standup"});
    // A meeting saved in its followed folder before the entry could be dropped.
    const fs::path saved = documents / "Retro";
    fs::create_directories(saved);
    write_file(saved / "meeting.md", "# Retro\n");
    followed_record::put(h.data_dir(), {"saved", {recs / "Retro", saved}, saved});
    exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m', 'Retro', '2026-05-05T09:00:00+00:00', "
         "'2026-05-05T09:00:00+00:00', ?)",
         {saved.string()});

    const json answer = call(c.command, c.args);
    EXPECT_TRUE(answer.is_object()) << answer;
    std::vector<std::string> left;
    for (const auto& entry : followed_record::read(h.data_dir())) left.push_back(entry.id);
    EXPECT_EQ(left, c.left);
    if (c.left.empty()) {
      EXPECT_FALSE(fs::exists(record_file()));
    }
    if (c.left == std::vector<std::string>{"plain", "saved"}) {
      EXPECT_EQ(read_file(record_file()).find("Anna"), std::string::npos) << "the record does not name her";
    }
  }
}

// The record lives on the data folder's disk, which can be full when a folder is followed or when
// a removal drops an entry.
TEST_F(FollowedAtStart, AFullDiskNeitherLosesAFollowedFolderNorKeepsADroppedName) {
  ScratchDir scratch;
  auto disk = SmallDisk::make(scratch.path() / "data", 256 * 1024);
  if (!disk) GTEST_SKIP() << "a full disk is a tmpfs mount of the test's own, which needs root";
  const fs::path data = disk->path(), recs = fs::canonical(recordings()), documents = fs::canonical(elsewhere()) / "Documents";
  fs::create_directories(documents);

  // Followed while the disk is full: written once there is room, while the recording runs.
  const fs::path first = recs / "Planning_2026-12-29_05-10";
  fs::create_directories(first / ".checkpoints");
  auto places = recording_places::RecordingPlaces::open(first, data);
  ASSERT_TRUE(places) << places.error();
  disk->fill();
  fs::rename(first, documents / "Planning");
  ASSERT_TRUE((*places)->check_now());
  EXPECT_TRUE(followed_record::read(data).empty());
  disk->free();
  (void)(*places)->check_now();
  auto entries = followed_record::read(data);
  ASSERT_EQ(entries.size(), 1u) << "the followed folder is recorded once the disk has room";
  EXPECT_EQ(entries[0].folder, documents / "Planning");
  places->reset();

  // A removal dropping an entry while the disk is full, with a write a kill cut off beside it.
  followed_record::put(data, {"anna", {recs / "Call with Anna", documents / "Call with Anna"}, documents / "Call with Anna"});
  write_file(data / ".followed-folders.json.0123456789abcdef.tmp", R"({"recordings":[{"id":"anna","folder":"/Call with Anna"}]})");
  disk->fill();
  const auto dropped = followed_record::drop(data, [](const followed_record::Entry& e) { return e.id == "anna"; });
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_EQ(*dropped, 1u);
  for (const auto& file : fs::directory_iterator(data)) {
    if (file.path().filename().string().find("followed") == std::string::npos) continue;
    EXPECT_EQ(read_file(file.path()).find("Anna"), std::string::npos) << file.path() << " still names her";
  }
  entries = followed_record::read(data);
  ASSERT_EQ(entries.size(), 1u) << "the other entry stays";
  EXPECT_EQ(entries[0].folder, documents / "Planning");
  disk.reset();
}

// A folder at the record's name is not the record: nothing is read from it or removed with it, and
// a removal is not held up by it.
TEST_F(FollowedAtStart, AFolderAtTheRecordsNameIsLeftAlone) {
  fs::create_directories(record_file());
  write_file(record_file() / "the user's.txt", "kept");
  EXPECT_FALSE(followed_record::put(h.data_dir(), {"x", {recordings() / "A", elsewhere() / "A"}, elsewhere() / "A"}));
  EXPECT_EQ(carry_over(), 0u);
  const json receipt = call("api_erasure_apply", {{"query", "Anna"}, {"mode", "replace"}});
  EXPECT_EQ(receipt.value("complete", false), true) << receipt;
  EXPECT_EQ(read_file(record_file() / "the user's.txt"), "kept");
}

// The start's look for unsaved recordings reads every folder of the recordings folder as a
// recording's: one whose metadata.json is no file the program wrote (a FIFO, a link to one
// elsewhere, one too large to be its own) neither holds the start nor is taken up, and a killed
// recording beside it is still found by its identity.
TEST_F(FollowedAtStart, AFolderWhoseMetadataIsNoFileOfOursHoldsNothingUp) {
  const fs::path recs = fs::canonical(recordings());
  const fs::path fifo = recs / "Fifo", linked = recs / "Linked";
  fs::create_directories(fifo / ".checkpoints");
  ASSERT_EQ(::mkfifo((fifo / "metadata.json").c_str(), 0600), 0);
  fs::create_directories(linked / ".checkpoints");
  write_file(elsewhere() / "metadata.json", json{{"recording_id", "not-its-own"}, {"first_folder", (recs / "Gone").string()}}.dump());
  fs::create_symlink(elsewhere() / "metadata.json", linked / "metadata.json");
  const fs::path first = recs / "Meeting_2026-12-29_14-40", now = recs / "Renamed by the user";
  left_by_kill("killed-beside", first, now);
  ASSERT_TRUE(followed_record::drop(h.data_dir(), [](const followed_record::Entry&) { return true; }));

  EXPECT_EQ(carry_over(&pool()), 1u);
  EXPECT_EQ(recording_places::folder_of_record(first), now);
  EXPECT_EQ(recording_places::folder_of_record(recs / "Gone"), std::nullopt) << "a link's pieces are not the folder's";
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo / "metadata.json")));
}

// A recordings folder reached both ways (the saved folder on a data disk, and the default one a
// bind mount of it): a killed recording the user renamed there is one folder, found by its
// identity under the first of its spellings, not two copies of itself that neither is taken for.
TEST_F(FollowedAtStart, ARecordingsFolderUnderTwoMountPointsHoldsOneFolderNotTwoCopies) {
  const fs::path recs = fs::canonical(recordings());
  const fs::path bound = fs::canonical(elsewhere()) / "Recordings";
  fs::create_directories(bound);
  if (::mount(recs.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "a bind mount needs root";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{bound};
  const fs::path first = recs / "Meeting_2026-12-29_14-50", now = recs / "Renamed by the user";
  left_by_kill("bound-twice", first, now);
  ASSERT_TRUE(followed_record::drop(h.data_dir(), [](const followed_record::Entry&) { return true; }));

  EXPECT_EQ(recording_places::carry_over(h.data_dir(), {recs, bound}, &pool()), 1u);
  EXPECT_EQ(recording_places::folder_of_record(first), now);
  const std::string r = save("Recovered", json::array({line("Send the figures to Anna", 0)}), first);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {r}), now.string());
}

}  // namespace
}  // namespace app_lib::audio
