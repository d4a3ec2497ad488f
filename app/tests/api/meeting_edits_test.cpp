// Deleting meetings with their folders, discarding unsaved recordings, showing a folder, renaming
// (database and metadata.json in step), line texts, and naming and moving speakers.
#include <algorithm>
#include <mutex>
#include <thread>

#include "api/api_fixture.h"
#include "api/meeting_edits.h"
#include "audio/recording/save_wait.h"
#include "recording/live_mark.h"
#include "sync/clock.h"
#include "log/log.h"
#include "platform/open_path.h"
#include "support/eventually.h"

namespace app_lib::api::test {
namespace {

using retention::test::entries;
using retention::test::write_file;

// A deletion removes the meeting's folder when it is the program's: inside today's recordings
// folders, or elsewhere (an earlier recordings folder, since left) while it holds only what the
// recording wrote. Any other folder stays, and the answer names it.
TEST_F(ApiApp, DeletionRemovesRowsAndOnlyTheProgramsFoldersAndNamesWhatStayed) {
  // The notes.txt beside the recording is what makes this folder the user's: with audio.mp4 alone
  // it would look like a recording's own folder and could go, as `earlier` below does.
  const fs::path outside = elsewhere() / "keep";
  write_file(outside / "audio.mp4", "data");
  write_file(outside / "notes.txt", "the user's own");
  // The link itself lies inside the recordings folder while its target does not, so a check on the
  // spelling of the path alone would take it for the program's.
  fs::create_directory_symlink(outside, recordings() / "link-out");
  const fs::path earlier = elsewhere() / "Earlier recordings" / "call";
  // `folder` is the exact string put in the database and `watched` the place on disk it leads to.
  // They differ for the rows with a trailing separator, a `..` or a link.
  struct Case {
    const char* name;
    std::string folder;  // as stored
    fs::path watched;    // what must be gone (or stay)
    bool removed;
  };
  // Folder "c" has to exist for the `..` row: the system resolves
  // recordings/c/../../elsewhere/keep step by step, and a missing "c" would make it a path to
  // nothing instead of a path to `outside`.
  write_file(recordings() / "a" / "audio.mp4", "data");
  write_file(recordings() / "b" / "nested" / "x.txt", "data");
  write_file(recordings() / "c" / "audio.mp4", "data");
  write_file(earlier / "audio.mp4", "data");
  write_file(earlier / ".checkpoints" / "audio_chunk_001.mp4", "data");
  // In the last row `removed` means that nothing is there afterwards and nothing is reported as
  // stayed. A folder that was gone beforehand counts as a full success.
  const Case cases[] = {
      {"inside", (recordings() / "a").string(), recordings() / "a", true},
      {"inside with a trailing separator and nested folders", (recordings() / "b").string() + "/", recordings() / "b", true},
      {"in a recordings folder chosen before", earlier.string(), earlier, true},
      {"escaping through .. to a folder of the user's", (recordings() / "c" / ".." / ".." / "elsewhere" / "keep").string(), outside, false},
      {"a link to a folder outside", (recordings() / "link-out").string(), outside, false},
      {"a folder of the user's outside", outside.string(), outside, false},
      {"a root itself", recordings().string(), recordings(), false},
      {"gone already", (recordings() / "never").string(), recordings() / "never", true},
  };
  // The sink may be called from whichever thread logs, so the vector is locked both here and where
  // the test searches it.
  std::mutex logged_mutex;
  std::vector<std::string> logged;
  // The sink holds references to the two locals above, so it must be replaced before they go out
  // of scope. An early return between here and that reset would leave it pointing at destroyed
  // objects.
  brisel_core::log::set_sink([&](brisel_core::log::Level level, std::string_view, std::string_view m) {
    std::lock_guard lock(logged_mutex);
    if (level == brisel_core::log::Level::Info) logged.emplace_back(m);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = save(c.name, json::array({line("x", 0)}));
    // The path is written straight to the row, so the odd spellings reach the deletion unchanged.
    // It also keeps the save from putting a meeting.md into the folder, which would upset the
    // listing of `outside` checked after the loop.
    exec("UPDATE meetings SET folder_path = ? WHERE id = ?", {c.folder, id});
    // A folder that stays is named as it was stored, not as it resolves: the link row expects the
    // path ending in link-out, not the one ending in keep.
    const json stayed = c.removed ? json::array() : json::array({c.folder});
    EXPECT_EQ(call("api_delete_meeting", {{"meetingId", id}}),
              (json{{"message", "Meeting deleted successfully"}, {"status", "success"}, {"stayed", stayed}, {"pagesLeft", 0}}));
    // The rows go in every case, also where the folder stays. Keeping a folder does not make the
    // deletion fail.
    EXPECT_EQ(count("SELECT count(*) AS n FROM meetings WHERE id = ?", {id}), 0);
    EXPECT_EQ(count("SELECT count(*) AS n FROM transcripts WHERE meeting_id = ?", {id}), 0);
    EXPECT_EQ(fs::exists(c.watched), !c.removed);
    // For "never" there was nothing on disk to remove, so no log line is asked for.
    if (c.removed && c.watched != recordings() / "never") {
      // The removal is told by the meeting's id, not its path.
      std::lock_guard lock(logged_mutex);
      EXPECT_NE(std::find(logged.begin(), logged.end(), "Removed the folder of meeting " + id), logged.end());
    }
    // A second deletion finds no row and answers with an error instead of a silent success. Errors
    // come back from `call` as a two-element array, "err" and the message.
    EXPECT_EQ(call("api_delete_meeting", {{"meetingId", id}}), json({"err", "Meeting not found or could not be deleted: " + id}));
  }
  // Takes the sink off while the vector and the mutex it refers to still exist.
  brisel_core::log::set_sink({});
  // Three rows led to this folder, through `..`, through the link and directly. Listing its
  // entries shows that none of them emptied it while leaving the folder itself in place.
  EXPECT_EQ(entries(outside), (std::vector<std::string>{"audio.mp4", "notes.txt"}));
  // An id of blanks is refused as empty, with another message than the one for an id that matches
  // no meeting.
  EXPECT_EQ(call("api_delete_meeting", {{"meetingId", "  "}}),
            json({"err", "Failed to delete meeting: encountered unexpected or invalid data: meeting_id cannot be empty"}));

  // A meeting on legal hold is not deleted, whatever asks: it keeps its rows and its folder until
  // the hold is lifted.
  write_file(recordings() / "held" / "audio.mp4", "data");
  // Passing the folder to `save` also writes meeting.md into it, which is why the listing below
  // has two files though the test wrote one.
  const std::string held = save("Held", json::array({line("x", 0)}), recordings() / "held");
  ASSERT_EQ(call("api_set_hold", {{"meetingId", held}, {"held", true}}), nullptr);
  EXPECT_EQ(call("api_delete_meeting", {{"meetingId", held}}), json({"err", "This meeting is on legal hold. Lift the hold on the Privacy page to delete it."}));
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcripts WHERE meeting_id = ?", {held}), 1);
  EXPECT_EQ(entries(recordings() / "held"), (std::vector<std::string>{"audio.mp4", "meeting.md"}));
  // Lifting the hold and repeating the same call shows that the hold alone stood in the way: the
  // folder is one the deletion accepts, and `stayed` comes back empty.
  ASSERT_EQ(call("api_set_hold", {{"meetingId", held}, {"held", false}}), nullptr);
  EXPECT_EQ(call("api_delete_meeting", {{"meetingId", held}}),
            (json{{"message", "Meeting deleted successfully"}, {"status", "success"}, {"stayed", json::array()}, {"pagesLeft", 0}}));
}

// Deleting one of two meetings that name the same folder (or a folder inside it) leaves the folder
// to the other; something that is not a folder is never removed as a meeting's folder.
TEST_F(ApiApp, DeletionLeavesAFolderAnotherMeetingStillUses) {
  // Four meetings will point into this tree: two at `shared`, one at `inner` inside it and one at
  // a plain file inside `inner`. The order of the deletions below decides what each step can
  // prove.
  const fs::path shared = recordings() / "shared";
  write_file(shared / "audio.mp4", "data");
  write_file(shared / "inner" / "audio.mp4", "data");
  const std::string first = save("First", json::array({line("x", 0)}), shared);
  // Saved when a save could still take a folder another meeting's Markdown file is in.
  const std::string duplicate = save("Duplicate", json::array({line("x", 0)}));
  // The trailing separator makes this a different string for the same folder, so comparing the
  // stored texts would not find that the first meeting uses it too.
  exec("UPDATE meetings SET folder_path = ? WHERE id = ?", {shared.string() + "/", duplicate});
  const std::string inner = save("Inner", json::array({line("x", 0)}), shared / "inner");
  const std::string file = save("File", json::array({line("x", 0)}));
  // This meeting's stored path is the audio file of the inner meeting. Removing whatever the path
  // names would delete another meeting's recording.
  exec("UPDATE meetings SET folder_path = ? WHERE id = ?", {(shared / "inner" / "audio.mp4").string(), file});

  // Both go while the first and the inner meeting still exist, so the two listings below must show
  // everything still there.
  for (const auto& id : {duplicate, file}) EXPECT_EQ(call("api_delete_meeting", {{"meetingId", id}})["status"], "success") << id;
  EXPECT_EQ(entries(shared), (std::vector<std::string>{"audio.mp4", "inner", "meeting.md"}));
  EXPECT_EQ(entries(shared / "inner"), (std::vector<std::string>{"audio.mp4", "meeting.md"}));
  // No other meeting names `shared` itself any more, but removing it would take `inner` with it,
  // so it has to stay whole.
  EXPECT_EQ(call("api_delete_meeting", {{"meetingId", first}})["status"], "success");
  EXPECT_EQ(entries(shared), (std::vector<std::string>{"audio.mp4", "inner", "meeting.md"})) << "the inner meeting's folder lies inside";
  // With the last user gone `inner` can be removed. `entries` reports a missing folder as the
  // single item "(gone)".
  EXPECT_EQ(call("api_delete_meeting", {{"meetingId", inner}})["status"], "success");
  EXPECT_EQ(entries(shared / "inner"), (std::vector<std::string>{"(gone)"}));
}

// Discarding is for recordings that no meeting has. The table tries different ways to name a
// folder that does belong to a meeting, then folders that do not.
TEST_F(ApiApp, DiscardRefusesEverySpellingOfASavedFolder) {
  const fs::path saved = recordings() / "saved";
  write_file(saved / "audio.mp4", "data");
  // The meeting has no lines at all, and its row must still protect the folder.
  save("Saved", json::array(), saved);
  fs::create_directory_symlink(saved, recordings() / "alias");
  write_file(recordings() / "unsaved" / "audio.mp4", "data");
  write_file(elsewhere() / "mine" / "file", "data");
  // A null answer does not tell whether anything was removed: the folder outside the roots gives
  // null and stays, the unsaved one gives null and goes. That is why `watched` is checked on its
  // own.
  struct Case {
    std::string path;
    const char* answer;  // nullptr: null
    fs::path watched;
    bool removed;
  };
  // No folder "x" is ever created, so the system itself could not follow recordings/x/../saved.
  // The refusal therefore cannot depend on the path being openable as written.
  const Case cases[] = {
      {saved.string(), "That recording belongs to a saved session", saved, false},
      {saved.string() + "/", "That recording belongs to a saved session", saved, false},
      {(recordings() / "x" / ".." / "saved").string(), "That recording belongs to a saved session", saved, false},
      {(recordings() / "alias").string(), "That recording belongs to a saved session", saved, false},
      {recordings().string(), "That recording belongs to a saved session", saved, false},  // holds a saved folder
      {(elsewhere() / "mine").string(), nullptr, elsewhere() / "mine", false},            // outside the roots
      {(recordings() / "missing").string(), nullptr, recordings() / "missing", true},
      {(recordings() / "unsaved").string(), nullptr, recordings() / "unsaved", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = call("api_discard_recording_folder", {{"folderPath", c.path}});
    EXPECT_EQ(reply, c.answer ? json({"err", c.answer}) : json(nullptr));
    EXPECT_EQ(fs::exists(c.watched), !c.removed);
  }
  // The folder outlasting the refusals is not enough; its contents must be untouched too, also
  // after the attempt through the link.
  EXPECT_EQ(entries(saved), (std::vector<std::string>{"audio.mp4", "meeting.md"}));
}

// Discard after Done: the stopped recording's folder still bears the marks that keep removals off
// it until its page answers; the discard is that answer, and the folder goes.
TEST_F(ApiApp, DiscardRemovesTheFolderOfAStoppedRecordingItsPageGaveUp) {
  const fs::path folder = recordings() / "stopped";
  write_file(folder / "audio.mp4", "data");
  auto marks = std::make_shared<brisel_core::recording::live_mark::Marks>();
  // Stops the test if the mark could not be set, since discarding an unmarked folder would pass
  // without proving anything about marks.
  ASSERT_TRUE(marks->add(folder));
  // Moving `marks` hands over the test's own reference, so nothing here keeps them alive once the
  // wait lets go. The test does not advance the manual clock, so the discard has to be what ends
  // the wait.
  audio::save_wait::await_save(h.app(), folder.string(), std::make_shared<brisel_core::sync::ManualClock>(), std::move(marks));
  EXPECT_EQ(call("api_discard_recording_folder", {{"folderPath", folder.string()}}), json(nullptr));
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ApiApp, OpenMeetingFolderOpensOnlyFolders) {
  const fs::path opened = h.root() / "opened.txt";
  const fs::path opener = h.root() / "opener.sh";
  // It writes aside and renames, so the record is whole the moment it appears.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".part' && mv '" << opened.string() << ".part' '"
                        << opened.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  // The opener is set for the whole process, so the last line of the test has to put it back;
  // otherwise later tests would run a script in this test's folder.
  platform::open_path::set_opener_program(opener.string());
  const fs::path folder = recordings() / "shown";
  fs::create_directories(folder);
  const std::string with_folder = save("Folder", json::array(), folder);
  const std::string with_file = save("File", json::array());
  write_file(recordings() / "file.desktop", "data");
  // The path exists but is a file, and of a kind that a desktop's opener may launch instead of
  // show. Checking only that the path exists would let it through.
  exec("UPDATE meetings SET folder_path = ? WHERE id = ?", {(recordings() / "file.desktop").string(), with_file});
  const std::string without = save("None", json::array());

  // The refusals differ on purpose: no such meeting, a meeting without a stored folder, and a
  // stored path that is no folder. The record must still be absent after all three.
  EXPECT_EQ(call("open_meeting_folder", {{"meetingId", "nope"}}), json({"err", "Meeting not found"}));
  EXPECT_EQ(call("open_meeting_folder", {{"meetingId", without}}), json({"err", "Recording folder path not available for this meeting"}));
  EXPECT_EQ(call("open_meeting_folder", {{"meetingId", with_file}}),
            json({"err", "Recording folder not found: " + (recordings() / "file.desktop").string()}));
  EXPECT_FALSE(fs::exists(opened));
  EXPECT_EQ(call("open_meeting_folder", {{"meetingId", with_folder}}), json(nullptr));
  // The script runs as a program of its own, so the call can return before the record is written;
  // hence the polling.
  EXPECT_TRUE(test_support::eventually([&] { return fs::exists(opened); }));
  // The script prints its argument without a newline, so the comparison is exact.
  EXPECT_EQ(read_file(opened), folder.string());
  platform::open_path::set_opener_program(std::nullopt);
}

TEST_F(ApiApp, RenameKeepsDatabaseMetadataAndMarkdownInStep) {
  const fs::path folder = recordings() / "renamed";
  // The extra keys "z" and "a" mean nothing to the rename. They are there to show that it changes
  // meeting_name in the existing document and does not write a new one.
  write_file(folder / "metadata.json", R"({"meeting_name":"Old","z":1,"a":{"b":2}})");
  const std::string id = save("Old", json::array({line("hello", 0)}), folder);
  // Kept so that the rename can be seen to move updated_at on; the short sleep below keeps two
  // quick stamps from being equal.
  const auto before = text("SELECT updated_at AS v FROM meetings WHERE id = ?", {id});
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the calendar clock moves on, so the new stamp differs

  // Blanks and tabs around the title are cut before it is stored, so the row, metadata.json and
  // meeting.md all get "New name".
  EXPECT_EQ(call("api_save_meeting_title", {{"meetingId", id}, {"title", "  New name \t"}}),
            json::parse(R"({"message":"Meeting title saved successfully"})"));
  EXPECT_EQ(text("SELECT title AS v FROM meetings WHERE id = ?", {id}), "New name");
  EXPECT_NE(text("SELECT updated_at AS v FROM meetings WHERE id = ?", {id}), before);
  // Both sides are parsed before they are compared, so a change of spacing in the file does not
  // matter, but a lost or altered value does.
  EXPECT_EQ(json::parse(read_file(folder / "metadata.json")), json::parse(R"({"meeting_name":"New name","z":1,"a":{"b":2}})"));
  EXPECT_NE(read_file(folder / "meeting.md").find("New name"), std::string::npos);

  // The second row has both a bad id and a blank title and expects the title's message, so the
  // title is checked first. The last two tell a blank id from an unknown one.
  const std::pair<json, std::string> refusals[] = {
      {{{"meetingId", id}, {"title", "   "}}, "A meeting needs a title"},
      {{{"meetingId", ""}, {"title", " "}}, "A meeting needs a title"},
      {{{"meetingId", "  "}, {"title", "T"}}, "Failed to update meeting: encountered unexpected or invalid data: meeting_id cannot be empty"},
      {{{"meetingId", "nope"}, {"title", "T"}}, "No meeting found with id nope"},
  };
  for (const auto& [args, error] : refusals) EXPECT_EQ(call("api_save_meeting_title", args), json({"err", error})) << args.dump();
  EXPECT_EQ(text("SELECT title AS v FROM meetings WHERE id = ?", {id}), "New name");

  // A metadata.json that is not JSON stays as it was; the rename still succeeds.
  write_file(folder / "metadata.json", "not json");
  // Success is an object here and an error would be an array, so the type alone tells them apart.
  EXPECT_TRUE(call("api_save_meeting_title", {{"meetingId", id}, {"title", "Third"}}).is_object());
  EXPECT_EQ(read_file(folder / "metadata.json"), "not json");
}

TEST_F(ApiApp, LineTextUpdatesAreAllOrNothing) {
  const std::string a = save("A", json::array({line("one", 0), line("two", 1)}));
  // Returns the ids in the order the lines were spoken, so lines[0] is "one" and lines[1] is
  // "two".
  auto ids = [&](const std::string& meeting) {
    auto conn = *pool().acquire();
    return *conn->fetch_all<std::string>("SELECT id FROM transcripts WHERE meeting_id = ? ORDER BY audio_start_time", {meeting},
                                         [](const brisel_core::database::Row& r) { return r.text("id"); });
  };
  const auto lines = ids(a);
  // An update may be an object with id and text or a pair of id and text, and one request may mix
  // both. The empty text is a valid value: it is stored and the line keeps its row.
  EXPECT_EQ(call("api_update_transcript_segments", {{"updates", json::array({{{"id", lines[0]}, {"text", ""}}, json::array({lines[1], "zwei"})})}}),
            json(nullptr));
  EXPECT_EQ(text("SELECT transcript AS v FROM transcripts WHERE id = ?", {lines[0]}), "");
  EXPECT_EQ(text("SELECT transcript AS v FROM transcripts WHERE id = ?", {lines[1]}), "zwei");
  // The valid update comes first so that it could already have been applied when the unknown id is
  // met. The first line still being "" afterwards, not "changed", shows it was undone.
  EXPECT_EQ(call("api_update_transcript_segments", {{"updates", json::array({{{"id", lines[0]}, {"text", "changed"}}, {{"id", "nope"}, {"text", "x"}}})}}),
            json({"err", "Failed to update transcript segments: encountered unexpected or invalid data: No transcript segment found with id nope"}));
  EXPECT_EQ(text("SELECT transcript AS v FROM transcripts WHERE id = ?", {lines[0]}), "");
}

TEST_F(ApiApp, SpeakerRenameMergesIntoSameNamedSpeakerAndReassignFindsOrCreates) {
  const std::string m = save("M", json::array({line("a", 0), line("b", 1), line("c", 2)}));
  const std::string other = save("Other", json::array({line("d", 0)}));
  const auto t = "2026-01-01T10:00:00+00:00";
  // "speaker-me" exists from the start.
  for (auto [id, name] : {std::pair{"s-bob", "Bob"}, std::pair{"s-alice", "Alice"}}) {
    exec("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES (?, ?, ?, ?)", {id, name, t, t});
  }
  // Bob speaks in both meetings and Alice in this one only. That lets the merge below show that it
  // moves lines of one meeting and leaves the other alone.
  exec("UPDATE transcripts SET speaker_id = 's-bob' WHERE meeting_id = ? AND transcript IN ('a', 'b')", {m});
  exec("UPDATE transcripts SET speaker_id = 's-alice' WHERE meeting_id = ? AND transcript = 'c'", {m});
  exec("UPDATE transcripts SET speaker_id = 's-bob' WHERE meeting_id = ?", {other});

  EXPECT_EQ(call("api_rename_speaker", {{"meetingId", m}, {"speakerId", "speaker-me"}, {"displayName", "X"}}),
            json({"err", "The \"Me\" speaker cannot be renamed"}));
  // A meeting that is gone, or a speaker no one has, is not found, and nothing changes.
  EXPECT_EQ(call("api_rename_speaker", {{"meetingId", "gone"}, {"speakerId", "s-bob"}, {"displayName", "Robert"}}),
            json({"err", "Meeting not found"}));
  for (const char* name : {"Robert", "Bob"}) {  // a plain rename, and one that would merge into Bob
    EXPECT_EQ(call("api_rename_speaker", {{"meetingId", m}, {"speakerId", "s-nobody"}, {"displayName", name}}),
              json({"err", "Speaker not found"}));
  }
  // The failed calls asked for "Robert" and "Bob" on a wrong meeting or speaker, so Bob's row must
  // be as it was inserted.
  EXPECT_EQ(text("SELECT display_name AS v FROM speakers WHERE id = 's-bob'"), "Bob");
  // " alice " names Alice of this meeting: Bob's lines here move to her; Bob keeps his row and other lines.
  EXPECT_EQ(call("api_rename_speaker", {{"meetingId", m}, {"speakerId", "s-bob"}, {"displayName", " alice "}}),
            json::parse(R"({"speaker_id":"s-alice","display_name":"Alice","merged":true})"));
  // Three is Bob's "a" and "b" moved over plus the "c" that Alice had before.
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcripts WHERE meeting_id = ? AND speaker_id = 's-alice'", {m}), 3);
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcripts WHERE meeting_id = ? AND speaker_id = 's-bob'", {other}), 1);
  EXPECT_EQ(text("SELECT display_name AS v FROM speakers WHERE id = 's-bob'"), "Bob");
  // No one else in the meeting has the name: a plain rename. Me's name never merges.
  EXPECT_EQ(call("api_rename_speaker", {{"meetingId", m}, {"speakerId", "s-alice"}, {"displayName", "Me"}}),
            json::parse(R"({"speaker_id":"s-alice","display_name":"Me","merged":false})"));
  // Case of non-ASCII letters matters.
  EXPECT_FALSE(meeting_edits::names_match("Émile", "émile"));
  // The blanks are trimmed and the ASCII letters MILE match mile, while É is the same letter on
  // both sides. In the check above É stands against é, which is not folded.
  EXPECT_TRUE(meeting_edits::names_match(" ÉMILE ", "Émile"));

  // Finds a line by its words, which are unique within this meeting. A text that matches no line
  // would have no value to dereference.
  auto line_id = [&](const char* text_) { return *text("SELECT id AS v FROM transcripts WHERE meeting_id = ? AND transcript = ?", {m, text_}); };
  EXPECT_EQ(call("api_reassign_transcript_speaker", {{"transcriptId", line_id("a")}, {"meetingId", m}, {"speakerName", "  "}}),
            json({"err", "Speaker name cannot be empty"}));
  auto created = call("api_reassign_transcript_speaker", {{"transcriptId", line_id("a")}, {"meetingId", m}, {"speakerName", " Carol "}});
  ASSERT_TRUE(created.is_object()) << created.dump();
  EXPECT_EQ(created["display_name"], "Carol");
  const std::string carol = created["speaker_id"];
  EXPECT_TRUE(carol.starts_with("speaker-"));
  // A speaker created from a typed name has no voice data, so both columns must be null.
  EXPECT_EQ(count("SELECT count(*) AS n FROM speakers WHERE id = ? AND voiceprint IS NULL AND embedding_model IS NULL", {carol}), 1);
  // Same name in other ASCII case finds Carol, who now speaks in the meeting.
  EXPECT_EQ(call("api_reassign_transcript_speaker", {{"transcriptId", line_id("b")}, {"meetingId", m}, {"speakerName", "CAROL"}}),
            json({{"speaker_id", carol}, {"display_name", "Carol"}}));
  EXPECT_EQ(count("SELECT count(*) AS n FROM speakers WHERE display_name = 'Carol'"), 1);
  // "Me" never picks the fixed speaker; a failed move leaves no created speaker behind.
  exec("UPDATE transcripts SET speaker_id = 'speaker-me' WHERE id = ?", {line_id("c")});
  auto me = call("api_reassign_transcript_speaker", {{"transcriptId", line_id("c")}, {"meetingId", m}, {"speakerName", "me"}});
  // Checks only that the fixed speaker was not chosen. The rename above left s-alice with the
  // display name "Me", so the test does not say which other speaker is.
  EXPECT_NE(me["speaker_id"], "speaker-me");
  // The trigger aborts updates that set speaker_id, so the move to Dave fails in the database
  // itself. It stays in place from here on, so steps that need a working move belong above it.
  exec("CREATE TRIGGER refuse_move BEFORE UPDATE OF speaker_id ON transcripts BEGIN SELECT RAISE(ABORT, 'no moves'); END");
  auto refused = call("api_reassign_transcript_speaker", {{"transcriptId", line_id("a")}, {"meetingId", m}, {"speakerName", "Dave"}});
  ASSERT_TRUE(refused.is_array());
  // Only the beginning of the message is compared, because the rest comes from the failure below
  // it.
  EXPECT_TRUE(std::string(refused[1]).starts_with("Failed to reassign transcript speaker: ")) << refused.dump();
  // Dave had no row before the call, so a count of zero means that creating him and moving the
  // line succeed or fail together.
  EXPECT_EQ(count("SELECT count(*) AS n FROM speakers WHERE display_name = 'Dave'"), 0);
}

}  // namespace
}  // namespace app_lib::api::test
