// The live journal of the running recording: when its file is written, merged and removed.
#include <gtest/gtest.h>

#include "audio/recording/recording_extras.h"
#include "support/command_harness.h"
#include "support/files.h"
#include "support/scratch_dir.h"

#include <fstream>
#include <sstream>

namespace app_lib::audio::recording_extras {
namespace {

namespace fs = std::filesystem;

using brisel_core::test_support::read_file;

// Calls the journal's free functions on a harness app and a scratch folder, then checks both the
// exact text of extras-journal.json and the in-memory snapshot. Changes go in through record and
// stay in memory until a folder is known, from record itself or from flush; after that a record
// writes the file. Taking or discarding the journal removes the file again. The calls share state
// through the app handle, so the order of steps within a test matters, while each test starts with
// a new harness and folder.
class LiveJournal : public ::testing::Test {
 protected:
  test_support::CommandHarness h{[](ipc::CommandTable&) {}};
  shell::AppHandle& app() { return h.app(); }
  brisel_core::test_support::ScratchDir dir;
  fs::path journal() const { return dir.path() / "extras-journal.json"; }
};

TEST_F(LiveJournal, HeldRecordingKeepsNotesInMemoryUntilTheReleaseWritesThem) {
  record(app(), std::nullopt, NoteChange{4.0, "Intro"});
  record(app(), std::nullopt, MarkerChange{9.5});
  // The time matches and the text differs only by outer spaces, so it counts as the same note and
  // the file below lists Intro once.
  record(app(), std::nullopt, NoteChange{4.0, "  Intro "});  // refused duplicate
  EXPECT_FALSE(fs::exists(journal()));
  flush(app(), dir.path());
  // The whole text is compared, so key order and number format are fixed too, and so is leaving
  // out gaps and consent when there are none.
  EXPECT_EQ(read_file(journal()), R"({"markers":[9.5],"notes":[{"t":4.0,"text":"Intro"}]})");
  record(app(), std::nullopt, MarkerChange{12.0});  // the folder is known from now on
  EXPECT_EQ(read_file(journal()), R"({"markers":[9.5,12.0],"notes":[{"t":4.0,"text":"Intro"}]})");
}

TEST_F(LiveJournal, EmptyJournalWritesNothingOnRelease) {
  flush(app(), dir.path());
  EXPECT_FALSE(fs::exists(journal()));
  // Flush remembers the folder even with nothing to write, so a later record without a folder
  // still has a place to go.
  EXPECT_EQ(snapshot(app()).folder, dir.path());
}

TEST_F(LiveJournal, TakeMergedRemovesTheFileAndKeepsTheCalendarEvent) {
  set_calendar_event(app(), nlohmann::json{{"eventId", "e1"}, {"source", "google"}});
  record(app(), dir.path(), NoteChange{2.0, "Budget"});
  record(app(), dir.path(), MarkerChange{1.0});
  ASSERT_TRUE(fs::exists(journal()));
  JournalExtras page;
  page.markers = {5.0};
  // 0.3 ms away from the journal's note at 2.0 with the same text: the two merge into one note,
  // which keeps the page's time 2.0003.
  page.notes = {{2.0003, "Budget"}};
  auto merged = take_merged(app(), page);
  EXPECT_EQ(merged.markers, (std::vector<double>{1.0, 5.0}));
  ASSERT_EQ(merged.notes.size(), 1u);
  EXPECT_EQ(merged.notes[0].t, 2.0003);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_FALSE(snapshot(app()).folder);
  auto again = take_merged(app(), page);  // only the page's own entries now
  EXPECT_EQ(again.markers, (std::vector<double>{5.0}));
  // The event outlives both takes above, because only its own take removes it; the second call
  // then finds none.
  auto event = take_calendar_event(app());
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["eventId"], "e1");
  EXPECT_FALSE(take_calendar_event(app()));
}

TEST_F(LiveJournal, DiscardRemovesTheFileAndForgetsTheEvent) {
  set_calendar_event(app(), nlohmann::json{{"eventId", "e2"}});
  record(app(), dir.path(), NoteChange{1.0, "Private"});
  discard(app());
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_TRUE(snapshot(app()).journal.empty());
  EXPECT_FALSE(take_calendar_event(app()));
}

TEST_F(LiveJournal, FailedWriteKeepsTheChangeForTheNextWrite) {
  // The folder does not exist yet, so the first write fails.
  const fs::path missing = dir.path() / "gone";
  record(app(), missing, NoteChange{1.0, "Kept"});
  EXPECT_EQ(snapshot(app()).journal.notes().size(), 1u);
  fs::create_directories(missing);
  // No folder is passed: the one from the failed write is still remembered, and the file gets the
  // whole journal, not just this marker.
  record(app(), std::nullopt, MarkerChange{2.0});
  EXPECT_EQ(read_file(missing / "extras-journal.json"), R"({"markers":[2.0],"notes":[{"t":1.0,"text":"Kept"}]})");
}

// A save takes the journal of its own meeting: the live one when it is that meeting's, else what
// the meeting's folder kept (a run that ended before its save); another take's live journal is left
// for its own save.
TEST_F(LiveJournal, ASaveTakesTheJournalOfItsOwnMeeting) {
  brisel_core::test_support::ScratchDir other;
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::vector<std::string> merged;  // note texts
    std::vector<std::string> live_after;
  };
  for (const auto& c : std::vector<Case>{
           {"the live journal of this folder", [&] { record(app(), dir.path(), NoteChange{1.0, "live"}); }, {"live"}, {}},
           {"the live journal, its folder not known yet", [&] { record(app(), std::nullopt, NoteChange{1.0, "held"}); }, {"held"}, {}},
           {"the folder's file, the live journal empty (a new run)",
            [&] {
              // The unnamed stream closes at the end of the statement, so the text is on disk
              // before the journal is looked up.
              std::ofstream(journal()) << R"({"markers":[2.0],"notes":[{"t":1.0,"text":"from the file"}]})";
            },
            {"from the file"}, {}},
           {"the folder's file, the live journal another take's",
            [&] {
              std::ofstream(journal()) << R"({"markers":[],"notes":[{"t":1.0,"text":"earlier take"}]})";
              // Ties the live journal to the other folder, so this folder's save must read its own
              // file and leave the running take alone.
              record(app(), other.path(), NoteChange{5.0, "running take"});
            },
            {"earlier take"}, {"running take"}},
       }) {
    SCOPED_TRACE(c.label);
    // The cases share one app, so notes and folder left by one would otherwise reach the next.
    reset(app());
    c.arrange();
    ASSERT_TRUE(journaled(app(), dir.path()));
    // The page's part is empty, so each merged note comes from the journal.
    const auto merged = take_merged(app(), {}, dir.path());
    std::vector<std::string> texts;
    for (const auto& n : merged.notes) texts.push_back(n.text);
    EXPECT_EQ(texts, c.merged);
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_FALSE(journaled(app(), dir.path()));
    std::vector<std::string> live;
    // Named so that the snapshot stays alive while the loop walks its notes.
    const auto now = snapshot(app());
    for (const auto& n : now.journal.notes()) live.push_back(n.text);
    EXPECT_EQ(live, c.live_after);
  }
}

// Consent and gaps go to the file with the notes, and a failed save of a folder's journal puts the
// file back without touching the live journal.
TEST_F(LiveJournal, ConsentAndGapsAreJournaledAndAFailedFolderSaveKeepsTheFile) {
  record(app(), dir.path(), ConsentChange{R"({"region":"DK"})"});
  record(app(), dir.path(), GapChange{3.0, 1.5, "away"});
  // Consent is given as JSON text but stored as a nested object, not as a quoted string; the
  // lookup below returns it as text again.
  EXPECT_EQ(read_file(journal()), R"({"markers":[],"notes":[],"gaps":[{"t":3.0,"duration":1.5,"reason":"away"}],"consent":{"region":"DK"}})");
  const auto found = journaled(app(), std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->consent, R"({"region":"DK"})");

  reset(app());
  std::ofstream(journal()) << R"({"markers":[7.0],"notes":[]})";
  brisel_core::test_support::ScratchDir other;
  record(app(), other.path(), MarkerChange{1.0});
  const auto taken = take_for_save(app(), {}, dir.path());
  // False marks a journal taken from the folder's file, which tells put_back to restore that file.
  EXPECT_FALSE(taken.live);
  put_back(app(), taken);
  EXPECT_EQ(read_file(journal()), R"({"markers":[7.0],"notes":[]})");
  // Still only 1.0: the 7.0 taken and put back never mixed into the live journal.
  EXPECT_EQ(snapshot(app()).journal.markers(), (std::vector<double>{1.0}));
}

}  // namespace
}  // namespace app_lib::audio::recording_extras
