// The folder a recording's saver holds is the meeting's folder of record wherever it went: through
// the real saver and FFmpeg, a folder renamed or moved during the recording or at its stop is
// followed, the stop names where it is, and the save stores that folder (even outside the
// recordings folders) whatever name the page last heard of, also when it is renamed after the stop
// and before the page's save. A folder moved to another disk with a link left at its name is
// where the recording goes on. Deleting the meeting then leaves nothing of it anywhere.
#include <gtest/gtest.h>

#include <functional>

#include "api/api_fixture.h"
#include "audio/codec/audio_check.h"
#include "audio/recording/folder_taken.h"
#include "audio/recording/followed_record.h"
#include "audio/recording/recording_places.h"
#include "audio/recording/recording_saver.h"
#include "recording/meeting_places.h"
#include "saver_fixture.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace app_lib::audio {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kOneSecond = 48000;

class FolderOfRecord : public api::test::ApiApp {
 protected:
  test::SaverFixture f;
  std::unique_ptr<recording_saver::RecordingSaver> saver;
  std::optional<recording_state::AudioSender> tx;
  std::uint64_t sent = 0;
  std::atomic<int> changes{0};
  // When the recording starts, where a case needs its first folder's name.
  std::optional<std::chrono::system_clock::time_point> at;

  void start() {
    auto options = f.options();
    options.checkpoints.samples_per_checkpoint = kOneSecond;
    options.checkpoints.stop_stall = std::chrono::seconds(3);
    options.recordings_folder = [dir = recordings()] { return dir; };
    if (at) options.now = [t = *at] { return t; };
    saver = std::make_unique<recording_saver::RecordingSaver>(f.runtime, options);
    saver->set_meeting_name("Budget");
    saver->set_data_dir(h.data_dir());
    // As the recording's start gives it: the library's answer to whether a name is free.
    saver->set_folder_taken(folder_taken::of_app(h.app(), /*with_records=*/false));
    saver->set_on_folder_change([this](const recording_places::FolderChange&) { changes.fetch_add(1); });
    auto [sender, receiver] = shell::unbounded_channel<recording_state::AudioChunk>();
    tx.emplace(std::move(sender));
    ASSERT_TRUE(saver->start_accumulation(true, std::move(receiver)));
  }
  void feed(double seconds) { sent = test::feed(*tx, seconds, sent); }
  // Feeds on until the saver told of a change (it looks at most once a second).
  void feed_until_told() {
    test_support::eventually([&] {
      feed(0.1);
      return changes.load() > 0;
    });
  }
  recording_saver::SaveOutcome stop() {
    tx.reset();
    return saver->stop_and_save(f.app, double(sent) / kOneSecond);
  }
  // A save as the pages send it: `recording` as the identity (none: a save naming no recording).
  json save_as(const std::optional<std::string>& recording, const fs::path& folder, json lines = json::array({line("hello", 0)})) {
    json args{{"meetingTitle", "Budget"}, {"transcripts", std::move(lines)}, {"folderPath", folder.string()}};
    if (recording) args["recordingId"] = *recording;
    return call("api_save_transcript", args);
  }
  // The page's save of the recording, as its stop's payload gives it: the recording's identity and
  // the folder name the page holds.
  std::string save_recording(const fs::path& folder) {
    const auto recording = saver->recording();
    EXPECT_TRUE(recording);
    auto reply = save_as(recording.value_or(""), folder);
    EXPECT_TRUE(reply.is_object()) << reply.dump();
    return reply.is_object() ? reply.value("meeting_id", "") : "";
  }
  // One recording of about four seconds, stopped; `change` acts on its folder before Done.
  fs::path record(const std::function<void(const fs::path& folder)>& change = {}) {
    changes = 0;
    sent = 0;
    start();
    feed(3.2);
    const auto folder = saver->meeting_folder();
    EXPECT_TRUE(folder);
    if (!folder) return {};
    test_support::eventually([&] { return fs::exists(incremental_saver::checkpoint_path(*folder / ".checkpoints", 1)); });
    if (change) {
      change(*folder);
      feed_until_told();
    }
    feed(1.0);
    const auto saved = stop();
    EXPECT_TRUE(saved) << (saved ? "" : saved.error());
    (void)saver->take_live_marks();
    return *folder;
  }
  std::optional<std::string> folder_of(const std::string& id) { return text("SELECT folder_path AS v FROM meetings WHERE id = ?", {id}); }
  void deleted_whole(const std::string& id, const fs::path& folder) {
    const auto deleted = call("api_delete_meeting", json{{"meetingId", id}});
    EXPECT_EQ(deleted.value("stayed", json::array()), json::array()) << deleted;
    EXPECT_FALSE(fs::exists(folder)) << "the delete takes the meeting's own folder";
  }
};

TEST_F(FolderOfRecord, TheSaveStoresWhereTheSaverLastSawTheFolderAndTheJoinTakesWhatLiesAtItsNames) {
  struct Case {
    const char* name;
    // Changes the running recording's folder; where the meeting's folder is then.
    std::function<fs::path(const fs::path& folder)> change;
    bool before_stop;  // changed just before Done, with no audio after it
    bool lost;         // pieces are gone, and said to be
    bool after_stop = false;  // changed once the stop is over, before the page's save
  };
  const auto moved_to_another_disk = [this](const fs::path& folder, bool link) {
    // As `mv` to another disk does it: a copy, then the original removed.
    const fs::path there = elsewhere() / "otherdisk" / folder.filename();
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // A file the recording renames away meanwhile is skipped, as mv skips it.
      std::error_code copied;
      const fs::path to = there / fs::relative(it->path(), folder, copied);
      if (it->is_directory(copied)) {
        fs::create_directories(to, copied);
      } else {
        fs::copy_file(it->path(), to, copied);
      }
    }
    fs::remove_all(folder, ec);
    // The running recording may make its folder again between the removal and the link (its next
    // checkpoint): removed again, until the link takes the name.
    for (std::error_code linked; link && (fs::create_directory_symlink(there, folder, linked), linked);) {
      if (linked != std::errc::file_exists) {
        ADD_FAILURE() << "the link: " << linked.message();
        break;
      }
      fs::remove_all(folder, ec);
    }
    // With a link the name leads to the copy, and the recording goes on there; without one it goes
    // on in a new folder of the old name.
    return link ? there : folder;
  };
  const std::vector<Case> cases = {
      {"parent renamed", [this](const fs::path& folder) {
         fs::rename(recordings(), fs::path(recordings().string() + "-renamed"));
         return fs::path(recordings().string() + "-renamed") / folder.filename();
       }, false, false},
      {"moved into another folder of the home", [this](const fs::path& folder) {
         fs::create_directories(elsewhere() / "Documents");
         fs::rename(folder, elsewhere() / "Documents" / folder.filename());
         return elsewhere() / "Documents" / folder.filename();
       }, false, false},
      {"renamed at Done", [](const fs::path& folder) {
         fs::rename(folder, fs::path(folder.string() + "-renamed-at-stop"));
         return fs::path(folder.string() + "-renamed-at-stop");
       }, true, false},
      {"moved to another disk with a link", [&](const fs::path& folder) { return moved_to_another_disk(folder, true); }, false, false},
      {"moved to another disk without a link", [&](const fs::path& folder) { return moved_to_another_disk(folder, false); }, false, true},
      {"its recordings folder renamed to a name that is not UTF-8", [](const fs::path& folder) {
         const fs::path back = fs::canonical(folder.parent_path()) / folder.filename();
         fs::rename(folder.parent_path(), folder.parent_path().string() + "\xff");
         return back;
       }},
      {"renamed after the stop, before the page's save", [](const fs::path& folder) {
         fs::rename(folder, fs::path(folder.string() + "-renamed-after-stop"));
         return fs::path(folder.string() + "-renamed-after-stop");
       }, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(recordings());
    fs::remove_all(fs::path(recordings().string() + "-renamed"));
    fs::remove_all(elsewhere());
    fs::create_directories(recordings());
    fs::create_directories(elsewhere());
    sent = 0;
    changes = 0;
    start();
    feed(3.2);
    const auto before = saver->meeting_folder();
    ASSERT_TRUE(before);
    test_support::eventually([&] { return fs::exists(incremental_saver::checkpoint_path(*before / ".checkpoints", 1)); });
    const fs::path where = c.after_stop ? fs::path() : c.change(*before);
    if (!c.before_stop) {
      feed_until_told();
      feed(2.0);
    }
    const auto saved = stop();
    ASSERT_TRUE(saved) << saved.error();
    // The folder's live mark goes once the page has saved the meeting, as the stop arranges.
    (void)saver->take_live_marks();
    ASSERT_TRUE(saver->meeting_folder());
    if (!c.after_stop) {
      EXPECT_EQ(*saver->meeting_folder(), fs::canonical(where)) << "the stop names where the folder is";
    }
    EXPECT_EQ(saver->audio_loss()->seconds_lost > 0, c.lost);
    if (c.after_stop) {
      // The stop told the page of the folder; the page saves it a while later, its last lines in.
      const fs::path renamed = c.change(*before);
      const std::string id = save_recording(*before);
      ASSERT_FALSE(id.empty());
      EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {id}), fs::canonical(renamed).string());
      const auto deleted = call("api_delete_meeting", json{{"meetingId", id}});
      EXPECT_FALSE(fs::exists(renamed)) << "the delete reaches the renamed folder: " << deleted.dump();
      saver.reset();
      continue;
    }
    const auto samples = audio_check::decoded_samples(where / "audio.mp4");
    ASSERT_TRUE(samples);
    // Whole, but for what reached the moved folder after mv copied it (mv loses that too).
    if (!c.lost) {
      EXPECT_GE(*samples + kOneSecond, sent) << "the meeting's audio is whole";
    }

    // A page that last heard of the folder's first name saves it there; the row names where it is.
    // (A recording answers one save: the name the page sends is never what decides.)
    const std::string id = save_recording(*before);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {id}), fs::canonical(where).string());
    // Deleting the meeting reaches all of it, wherever its folder went: nothing of it is left on
    // any disk (a link the user left at the old name is the user's; so is a copy moved away
    // without one, which nothing can know of).
    const auto deleted = call("api_delete_meeting", json{{"meetingId", id}});
    EXPECT_FALSE(fs::exists(where)) << "the delete reaches the folder: " << deleted.dump();
    for (const fs::path& top : c.lost ? std::vector{recordings()} : std::vector{recordings(), elsewhere()}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        EXPECT_TRUE(it->is_symlink() || it->is_directory()) << "left after the delete: " << it->path();
      }
    }
    saver.reset();
  }
  // The record is the back end's: a folder no recording had stays refused outside the recordings
  // folders, even beside one that was followed.
  const fs::path stranger = elsewhere() / "Documents" / "Stranger";
  fs::create_directories(stranger);
  const std::string id = save("Stranger", json::array({line("hello", 0)}), stranger);
  EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {id}), std::nullopt);
}

// A name the program cannot store as text (bytes that are not UTF-8, a line break) given to the
// folder while it records, or just after the stop: the folder is given a storable name at once,
// and the record a kill leaves, the stop, the row and the delete all name that one folder, where
// the whole audio is. Nothing ever names a lossy spelling of it.
TEST_F(FolderOfRecord, AFolderRenamedToANameThatCannotBeStoredIsGivenOneThatCan) {
  struct Case {
    const char* name;
    // Renames the folder; where the program is to put it then.
    std::function<fs::path(const fs::path& folder)> rename;
    bool after_stop = false;
  };
  const std::vector<Case> cases = {
      {"bytes that are not UTF-8", [](const fs::path& folder) {
         fs::rename(folder, folder.parent_path() / "Budget \xff\xfe final");
         return folder.parent_path() / "Budget __ final";
       }},
      {"a line break", [](const fs::path& folder) {
         fs::rename(folder, folder.parent_path() / "Budget\nfinal");
         return folder.parent_path() / "Budget_final";
       }},
      {"its storable name already taken", [](const fs::path& folder) {
         fs::create_directories(folder.parent_path() / "Budget_");
         fs::rename(folder, folder.parent_path() / "Budget\xff");
         return folder.parent_path() / "Budget__2";
       }},
      {"moved into a folder whose own name is not UTF-8", [this](const fs::path& folder) {
         const fs::path odd = elsewhere() / "Docs\xff";
         fs::create_directories(odd);
         fs::rename(folder, odd / folder.filename());
         return fs::canonical(folder.parent_path()) / folder.filename();
       }},
      {"its recordings folder renamed to a name that is not UTF-8", [](const fs::path& folder) {
         const fs::path back = fs::canonical(folder.parent_path()) / folder.filename();
         fs::rename(folder.parent_path(), folder.parent_path().string() + "\xff");
         return back;
       }},
      {"renamed after the stop, before the page's save", [](const fs::path& folder) {
         fs::rename(folder, folder.parent_path() / "Budget \xff");
         return folder.parent_path() / "Budget _";
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(recordings());
    fs::remove_all(recordings().string() + "\xff");
    fs::remove_all(elsewhere());
    fs::create_directories(recordings());
    fs::create_directories(elsewhere());
    sent = 0;
    changes = 0;
    start();
    feed(3.2);
    const auto before = saver->meeting_folder();
    ASSERT_TRUE(before);
    test_support::eventually([&] { return fs::exists(incremental_saver::checkpoint_path(*before / ".checkpoints", 1)); });
    fs::path where;
    if (!c.after_stop) {
      where = c.rename(*before);
      feed_until_told();
      EXPECT_TRUE(fs::is_directory(where)) << "given a storable name at once";
      // What a kill now leaves the next start: the record names the folder where it is (none is
      // needed for a folder put back at its first name).
      const auto entries = followed_record::read(h.data_dir());
      ASSERT_EQ(entries.size(), where == *before ? 0u : 1u);
      if (!entries.empty()) EXPECT_EQ(entries[0].folder, where);
      feed(2.0);
    }
    const auto saved = stop();
    ASSERT_TRUE(saved) << saved.error();
    (void)saver->take_live_marks();
    if (c.after_stop) where = c.rename(*before);
    const std::string id = save_recording(*before);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {id}), where.string());
    const auto samples = audio_check::decoded_samples(where / "audio.mp4");
    ASSERT_TRUE(samples);
    EXPECT_GE(*samples + kOneSecond, sent) << "the meeting's audio is whole";
    const auto deleted = call("api_delete_meeting", json{{"meetingId", id}});
    EXPECT_EQ(deleted.value("stayed", json::array()), json::array()) << deleted;
    EXPECT_FALSE(fs::exists(where)) << "the delete reaches the folder";
    saver.reset();
  }
}

// A name the program picks for the meeting's folder is free in the library too: another meeting's
// row may name a folder that is gone from disk (deleted, or on a disk that is away), which the
// disk's own answer cannot see. Two rows never name one folder, so each delete takes only its own.
TEST_F(FolderOfRecord, ANameAnotherMeetingsRowNamesIsNotTakenWhileItsFolderIsAway) {
  // 2026-03-02 09:15 UTC: the recording's first folder is "Budget_2026-03-02_09-15" (each case
  // starts a day later, so that no earlier case's recording of this process had its names).
  auto started = std::chrono::system_clock::time_point(std::chrono::seconds(1772442900));
  struct Case {
    const char* name;
    std::vector<std::string> others;  // the names other meetings' rows give folders that are away
    const char* renamed_to;           // the user's rename of the recording's folder, if any
    const char* expected;             // where the recording's folder is then
  };
  const std::vector<Case> cases = {
      {"the storable form taken by a gone folder a row names", {"Budget_"}, "Budget\xff", "Budget__2"},
      {"its _2 taken so too", {"Budget_", "Budget__2"}, "Budget\xff", "Budget__3"},
      {"the recording's first name taken by a row whose folder is away", {"Budget_2026-03-04_09-15"}, nullptr,
       "Budget_2026-03-04_09-15_2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(recordings());
    fs::remove_all(elsewhere());
    fs::create_directories(recordings());
    fs::create_directories(elsewhere() / "away");
    sent = 0;
    changes = 0;
    std::vector<std::pair<std::string, fs::path>> others;
    for (const auto& name : c.others) {
      const fs::path folder = fs::canonical(recordings()) / name;
      fs::create_directories(folder);
      brisel_core::test_support::write_file(folder / "audio.mp4", "their audio");
      others.emplace_back(save(name, json::array({line("theirs", 0)}), folder), folder);
      ASSERT_FALSE(others.back().first.empty());
      // Its disk goes away.
      fs::rename(folder, elsewhere() / "away" / name);
    }
    at = started;
    started += std::chrono::hours(24);
    start();
    feed(3.2);
    const auto before = saver->meeting_folder();
    ASSERT_TRUE(before);
    test_support::eventually([&] { return fs::exists(incremental_saver::checkpoint_path(*before / ".checkpoints", 1)); });
    if (c.renamed_to) {
      fs::rename(*before, before->parent_path() / c.renamed_to);
      feed_until_told();
    }
    feed(1.0);
    const auto saved = stop();
    ASSERT_TRUE(saved) << saved.error();
    (void)saver->take_live_marks();
    const fs::path where = fs::canonical(recordings()) / c.expected;
    const std::string id = save_recording(*before);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {id}), where.string());
    EXPECT_TRUE(fs::exists(where / "audio.mp4"));
    // The other meetings' disk is back.
    for (const auto& [other, folder] : others) fs::rename(elsewhere() / "away" / folder.filename(), folder);

    const auto deleted = call("api_delete_meeting", json{{"meetingId", id}});
    EXPECT_EQ(deleted.value("stayed", json::array()), json::array()) << deleted;
    EXPECT_FALSE(fs::exists(where)) << "the delete takes the meeting's own folder";
    for (const auto& [other, folder] : others) {
      EXPECT_EQ(brisel_core::test_support::read_file(folder / "audio.mp4"), "their audio") << "another meeting's audio stays";
      const auto theirs = call("api_delete_meeting", json{{"meetingId", other}});
      EXPECT_EQ(theirs.value("stayed", json::array()), json::array()) << theirs;
      EXPECT_FALSE(fs::exists(folder)) << "its own delete takes it";
    }
    saver.reset();
    at.reset();
  }
}

// A save names its recording by the identity the stop handed the page, never by a folder name: an
// earlier recording of the run may once have had the name the page sends, and its meeting's folder
// is not this one's.
TEST_F(FolderOfRecord, ASaveNamesItsOwnRecordingsFolderWhateverNameThePageSends) {
  const fs::path planning = fs::canonical(recordings()) / "Planning";
  const fs::path first = record([&](const fs::path& folder) { fs::rename(folder, planning); });
  const std::string earlier = save_recording(first);
  ASSERT_FALSE(earlier.empty());
  EXPECT_EQ(folder_of(earlier), planning.string());
  saver.reset();

  // The second recording, a day later, in a folder of its own; its page sends the first's old name.
  at = std::chrono::system_clock::now() + std::chrono::hours(24);
  const fs::path second = record();
  ASSERT_NE(second, first);
  const std::string later = save_recording(first);
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(folder_of(later), second.string()) << "the second recording's own folder, not the first's";
  EXPECT_TRUE(fs::exists(second / "audio.mp4"));

  deleted_whole(later, second);
  EXPECT_TRUE(fs::exists(planning / "audio.mp4")) << "the first meeting's audio stays";
  deleted_whole(earlier, planning);
  saver.reset();
  at.reset();
}

// The row a save writes never names a folder another meeting's row names: a recording whose folder
// the user renamed, before Done, to the name of another meeting's folder that is away (its disk
// unplugged) is given a free name of its own through the recording's handle when it is saved.
TEST_F(FolderOfRecord, ARecordingsFolderNamedByAnotherRowAtTheSaveIsGivenANameOfItsOwn) {
  const fs::path theirs = fs::canonical(recordings()) / "Review";
  fs::create_directories(theirs);
  brisel_core::test_support::write_file(theirs / "audio.mp4", "their audio");
  const std::string other = save("Review", json::array({line("theirs", 0)}), theirs);
  ASSERT_FALSE(other.empty());
  fs::create_directories(elsewhere());
  fs::rename(theirs, elsewhere() / "Review");

  const fs::path first = record([&](const fs::path& folder) { fs::rename(folder, theirs); });
  const std::string id = save_recording(first);
  ASSERT_FALSE(id.empty());
  const fs::path own = fs::canonical(recordings()) / "Review_2";
  EXPECT_EQ(folder_of(id), own.string());
  EXPECT_TRUE(fs::exists(own / "audio.mp4"));

  // Their disk is back: each delete takes only its own.
  fs::rename(elsewhere() / "Review", theirs);
  deleted_whole(id, own);
  EXPECT_EQ(brisel_core::test_support::read_file(theirs / "audio.mp4"), "their audio");
  deleted_whole(other, theirs);
  saver.reset();
}

// A recording's identity answers one save, with the folder its handle holds now. An earlier
// recording, saved and its meeting deleted, whose folder's name the user then gave the recording
// under way, answers no folder: a save naming it (a page's stale copy) is refused and makes no row,
// as is one with an identity no recording of this run has, or one naming the live folder by its
// path alone. The live recording's own save takes its folder; a second save of it is refused, while
// a save of it refused before it reached the library may be made again. Each delete takes its own.
TEST_F(FolderOfRecord, ARecordingsIdentityAnswersOneSaveWithTheFolderItsHandleHolds) {
  const fs::path first = record();
  const auto first_id = saver->recording();
  ASSERT_TRUE(first_id);
  const std::string earlier = save_recording(first);
  ASSERT_FALSE(earlier.empty());
  deleted_whole(earlier, first);
  saver.reset();

  at = std::chrono::system_clock::now() + std::chrono::hours(24);
  const auto refused = [&](const char* what, const json& reply) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(reply.is_object()) << reply.dump();
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM meetings"), 0) << "no row is made";
  };
  const fs::path second = record([&](const fs::path& folder) {
    // The user names the recording's folder as the deleted meeting's was.
    fs::rename(folder, first);
    refused("the earlier recording's identity", save_as(*first_id, first, json::array({line("stale", 0)})));
  });
  ASSERT_NE(second, first);
  const struct {
    const char* what;
    std::optional<std::string> recording;
  } stale[] = {
      {"the earlier recording's identity, after the stop", *first_id},
      {"an identity no recording has", "not-a-recording"},
      {"an identity of another run", "1-1700000000000000000-1"},
      {"no identity, the live folder's path", std::nullopt},
  };
  for (const auto& c : stale) refused(c.what, save_as(c.recording, first, json::array({line("stale", 0)})));
  EXPECT_TRUE(fs::exists(first / "audio.mp4")) << "the live recording's audio is untouched";

  // The page's save refused before it reached the library (its lines were not readable), and its
  // retry: the recording's folder, under the name it has now.
  refused("a save the page makes again", save_as(saver->recording(), first, json::object()));
  const std::string later = save_recording(second);
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(folder_of(later), first.string());
  EXPECT_FALSE(save_as(saver->recording(), first).is_object()) << "a recording saved once answers no second save";
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM meetings"), 1);

  deleted_whole(later, first);
  saver.reset();
  at.reset();
}

// A discard names its recording by the identity the stop handed the page, and removes only the
// folder that recording's handle holds now, once its saver has stopped and while no meeting was
// saved from it. A stale discard (an old page's copy, or any caller) naming the folder of the
// recording under way or of one stopped and not saved yet, by its path, by another take's identity,
// or by a folder holding it, removes nothing, whatever name the user gave it.
TEST_F(FolderOfRecord, ADiscardRemovesOnlyTheFolderItsOwnStoppedRecordingHolds) {
  const fs::path root = fs::canonical(recordings());
  const auto discard = [&](const std::optional<std::string>& recording, const fs::path& folder) {
    json args{{"folderPath", folder.string()}};
    if (recording) args["recordingId"] = *recording;
    return call("api_discard_recording_folder", args);
  };
  // The page's own discard of its just-stopped take, after the user renamed its folder: the folder
  // under its new name goes, by the old name the page holds.
  const fs::path first = record();
  const auto first_id = saver->recording();
  ASSERT_TRUE(first_id);
  fs::rename(first, root / "Renamed");
  EXPECT_EQ(discard(*first_id, first), json(nullptr));
  EXPECT_FALSE(fs::exists(root / "Renamed")) << "the take's folder goes wherever it was renamed";
  saver.reset();

  // The next take, under way; the user gives its folder the discarded take's name.
  at = std::chrono::system_clock::now() + std::chrono::hours(24);
  changes = 0;
  sent = 0;
  start();
  feed(3.2);
  const auto second = saver->meeting_folder();
  ASSERT_TRUE(second);
  ASSERT_NE(*second, first);
  test_support::eventually([&] { return fs::exists(incremental_saver::checkpoint_path(*second / ".checkpoints", 1)); });
  fs::rename(*second, first);
  feed_until_told();
  const auto second_id = saver->recording();
  ASSERT_TRUE(second_id);
  fs::path live = first;
  // The recording's audio: its first piece while it runs, the joined file once it stopped.
  std::function<fs::path()> audio = [&] { return incremental_saver::checkpoint_path(live / ".checkpoints", 1); };
  const auto kept = [&](const char* what, const json& reply, std::string_view why = "That folder holds a recording that is not saved yet, so it was kept") {
    SCOPED_TRACE(what);
    EXPECT_EQ(reply, json({"err", why}));
    EXPECT_TRUE(fs::exists(audio())) << "the recording's audio stays";
  };
  kept("the old take's path, with no identity", discard(std::nullopt, first));
  kept("the old take's identity and path", discard(*first_id, first));
  kept("the running take's own identity", discard(*second_id, first), "That recording is still running: stop it first");
  kept("an identity of another run", discard("1-1700000000000000000-1", first));
  // Moved into a folder of the recordings folder: neither that folder nor the take's goes.
  fs::create_directories(root / "Archive");
  live = root / "Archive" / first.filename();
  changes = 0;
  fs::rename(first, live);
  feed_until_told();
  kept("the folder holding it", discard(std::nullopt, root / "Archive"));
  kept("the folder holding it, by the old take's identity", discard(*first_id, root / "Archive"));

  // Stopped and not saved yet: only its page's save takes it; a discard naming another folder by
  // its identity removes neither.
  feed(1.0);
  ASSERT_TRUE(stop());
  (void)saver->take_live_marks();
  audio = [&] { return live / "audio.mp4"; };
  brisel_core::test_support::write_file(root / "Stray" / "notes.txt", "the user's");
  kept("the stopped take's path, with no identity", discard(std::nullopt, live));
  kept("the old take's identity, after the stop", discard(*first_id, live));
  kept("another folder, by the stopped take's identity", discard(*second_id, root / "Stray"), "That folder is not the recording's, so it was kept");
  EXPECT_TRUE(fs::exists(root / "Stray" / "notes.txt"));

  // Saved: no discard takes the meeting's folder, by its identity or by its path.
  const std::string meeting = save_recording(first);
  ASSERT_FALSE(meeting.empty());
  EXPECT_EQ(folder_of(meeting), live.string());
  kept("the saved meeting's recording", discard(*second_id, live), "That recording belongs to a saved session");
  kept("the saved meeting's folder, with no identity", discard(std::nullopt, live), "That recording belongs to a saved session");

  deleted_whole(meeting, live);
  saver.reset();
  at.reset();
}

}  // namespace
}  // namespace app_lib::audio

namespace app_lib::audio {
namespace {

// Audio held at a full Done under the folder's name at the stop follows a rename before the page's
// save, so the row and the finish of its audio find it; once the page has saved, the folder is
// no longer followed (the row names it, and its disk can be unmounted).
TEST(FolderOfRecordHeld, HeldAudioFollowsARenameUntilThePageHasSaved) {
  const brisel_core::test_support::ScratchDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  const fs::path folder = root / "recordings" / "Budget", data = root / "data";
  fs::create_directories(folder);
  fs::create_directories(data);
  namespace places = brisel_core::recording::meeting_places;
  auto opened = recording_places::RecordingPlaces::open(folder, data);
  ASSERT_TRUE(opened) << opened.error();
  const std::string recording = (*opened)->recording();
  const fs::path held = places::held_audio_dir(data, folder);
  fs::create_directories(held);
  brisel_core::test_support::write_file(held / "audio_chunk_003.wav", "held");
  opened->reset();  // the recording is over; the page has not saved it yet

  const fs::path renamed = root / "recordings" / "Budget, renamed";
  fs::rename(folder, renamed);
  EXPECT_EQ(recording_places::folder_of_record(folder), fs::canonical(renamed));
  EXPECT_TRUE(fs::exists(places::held_audio_dir(data, renamed) / "audio_chunk_003.wav"));
  EXPECT_FALSE(fs::exists(held));

  recording_places::recording_saved(recording);
  recording_places::stop_following(folder);
  fs::rename(renamed, root / "recordings" / "Budget, later");
  EXPECT_EQ(recording_places::folder_of_record(folder), renamed);
}

}  // namespace
}  // namespace app_lib::audio
