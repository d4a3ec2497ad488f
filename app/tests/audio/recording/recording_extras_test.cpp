// The live journal of the running recording: when its file is written, merged and removed.
#include <gtest/gtest.h>

#include "audio/recording/recording_extras.h"
#include "support/files.h"
#include "support/scratch_dir.h"

#include <fstream>
#include <sstream>

namespace app_lib::audio::recording_extras {
namespace {

namespace fs = std::filesystem;

using brisel_core::test_support::read_file;

class LiveJournal : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  brisel_core::test_support::ScratchDir dir;
  fs::path journal() const { return dir.path() / "extras-journal.json"; }
};

TEST_F(LiveJournal, HeldRecordingKeepsNotesInMemoryUntilTheReleaseWritesThem) {
  record(std::nullopt, NoteChange{4.0, "Intro"});
  record(std::nullopt, MarkerChange{9.5});
  record(std::nullopt, NoteChange{4.0, "  Intro "});  // refused duplicate
  EXPECT_FALSE(fs::exists(journal()));
  flush(dir.path());
  EXPECT_EQ(read_file(journal()), R"({"markers":[9.5],"notes":[{"t":4.0,"text":"Intro"}]})");
  record(std::nullopt, MarkerChange{12.0});  // the folder is known from now on
  EXPECT_EQ(read_file(journal()), R"({"markers":[9.5,12.0],"notes":[{"t":4.0,"text":"Intro"}]})");
}

TEST_F(LiveJournal, EmptyJournalWritesNothingOnRelease) {
  flush(dir.path());
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(snapshot().folder, dir.path());
}

TEST_F(LiveJournal, TakeMergedRemovesTheFileAndKeepsTheCalendarEvent) {
  set_calendar_event(nlohmann::json{{"eventId", "e1"}, {"source", "google"}});
  record(dir.path(), NoteChange{2.0, "Budget"});
  record(dir.path(), MarkerChange{1.0});
  ASSERT_TRUE(fs::exists(journal()));
  MarkersAndNotes page;
  page.markers = {5.0};
  page.notes = {{2.0003, "Budget"}};
  auto merged = take_merged(page);
  EXPECT_EQ(merged.markers, (std::vector<double>{1.0, 5.0}));
  ASSERT_EQ(merged.notes.size(), 1u);
  EXPECT_EQ(merged.notes[0].t, 2.0003);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_FALSE(snapshot().folder);
  auto again = take_merged(page);  // only the page's own entries now
  EXPECT_EQ(again.markers, (std::vector<double>{5.0}));
  auto event = take_calendar_event();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["eventId"], "e1");
  EXPECT_FALSE(take_calendar_event());
}

TEST_F(LiveJournal, DiscardRemovesTheFileAndForgetsTheEvent) {
  set_calendar_event(nlohmann::json{{"eventId", "e2"}});
  record(dir.path(), NoteChange{1.0, "Private"});
  discard();
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_TRUE(snapshot().journal.empty());
  EXPECT_FALSE(take_calendar_event());
}

TEST_F(LiveJournal, FailedWriteKeepsTheChangeForTheNextWrite) {
  const fs::path missing = dir.path() / "gone";
  record(missing, NoteChange{1.0, "Kept"});
  EXPECT_EQ(snapshot().journal.notes().size(), 1u);
  fs::create_directories(missing);
  record(std::nullopt, MarkerChange{2.0});
  EXPECT_EQ(read_file(missing / "extras-journal.json"), R"({"markers":[2.0],"notes":[{"t":1.0,"text":"Kept"}]})");
}

}  // namespace
}  // namespace app_lib::audio::recording_extras
