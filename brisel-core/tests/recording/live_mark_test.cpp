// The mark of a recording in progress: made in its folder, renewed on the clock while nothing else
// happens (a pause), taken along by a rename, removed when the recording ends; and what a look at a
// mark says by its lock and by its renewal.

#include "recording/live_mark.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/scratch_dir.h"
#include "support/small_disk.h"

namespace {

namespace fs = std::filesystem;
namespace lm = brisel_core::recording::live_mark;

brisel_core::sync::WallTime renewed_at(const fs::path& mark) {
  struct stat info {};
  EXPECT_EQ(::stat(mark.c_str(), &info), 0);
  return brisel_core::sync::WallTime{std::chrono::duration_cast<brisel_core::sync::WallTime::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec))};
}

// The recording's clock here is a day behind the file system's (a clock set wrong, or another
// computer's beside a home on a server): the mark is renewed on the recording's minutes and
// stamped with the file system's time, which every copy judges it by.
TEST(LiveMark, RenewedEveryMinuteWithNothingElseGoingOnAndGoneWithTheRecording) {
  brisel_core::test_support::ScratchDir scratch;
  const fs::path folder = scratch.path() / "Weekly sync";
  fs::create_directories(folder);
  const auto day_behind = std::chrono::system_clock::now() - std::chrono::hours(24);
  auto clock = std::make_shared<brisel_core::sync::ManualClock>(day_behind);
  const fs::path mark = folder / lm::kMarkFile;
  {
    lm::Marks marks(clock);
    ASSERT_TRUE(marks.add(folder));
    EXPECT_EQ(lm::look(folder), lm::Seen::Ours);
    // Paused for eleven minutes: the mark keeps being renewed.
    for (int minute = 1; minute <= 11; ++minute) {
      fs::last_write_time(mark, fs::file_time_type::clock::now() - std::chrono::hours(1));
      clock->advance(lm::kRenewEvery);
      const auto age = lm::file_system_now(folder, day_behind) - renewed_at(mark);
      EXPECT_GE(age, std::chrono::seconds(0)) << "minute " << minute;
      EXPECT_LT(age, std::chrono::seconds(30)) << "minute " << minute;
    }
    // Renamed by the user: the mark goes along, and goes from the new name at the end.
    fs::rename(folder, scratch.path() / "Renamed");
  }
  EXPECT_FALSE(fs::exists(scratch.path() / "Renamed" / lm::kMarkFile));
  EXPECT_EQ(lm::look(scratch.path() / "Renamed"), lm::Seen::None);
  EXPECT_EQ(clock->pending_timers(), 0u) << "no renewal after the end";
}

// A mark found in a folder: by its lock where its recording took one, else by its renewal.
TEST(LiveMark, ALookJudgesByTheLockThenByTheRenewal) {
  brisel_core::test_support::ScratchDir scratch;
  struct Case {
    const char* what;
    const char* text;
    std::chrono::seconds renewed_ago;
    lm::Seen seen;
  };
  const Case cases[] = {
      {"no lock, renewed a minute ago", "pid 7\nlocked 0\n", std::chrono::seconds(60), lm::Seen::Live},
      {"no lock, renewed just within the bound", "pid 7\nlocked 0\n", lm::kFreshFor - std::chrono::seconds(5), lm::Seen::Live},
      {"no lock, not renewed for longer", "pid 7\nlocked 0\n", lm::kFreshFor + std::chrono::seconds(5), lm::Seen::Stale},
      {"renewed ahead of now (a clock set back)", "pid 7\nlocked 0\n", std::chrono::seconds(-600), lm::Seen::Live},
      {"its lock gone with its process, renewed lately", "pid 7\nlocked 1\n", std::chrono::seconds(10), lm::Seen::Stale},
      {"an empty mark (a cut-off write), renewed lately", "", std::chrono::seconds(10), lm::Seen::Live},
  };
  for (const auto& c : cases) {
    const fs::path folder = scratch.path() / c.what;
    fs::create_directories(folder);
    std::ofstream(folder / lm::kMarkFile) << c.text;
    fs::last_write_time(folder / lm::kMarkFile, fs::file_time_type::clock::now() - c.renewed_ago);
    EXPECT_EQ(lm::look(folder), c.seen) << c.what;
  }
  EXPECT_EQ(lm::look(scratch.path()), lm::Seen::None);
}

// A file system with no room for even an inode cannot say its time: a mark there is not judged on
// this process's clock, which may be an hour ahead, but counts as live until it can be judged.
TEST(LiveMark, AMarkWhoseFileSystemCannotSayItsTimeCountsAsLive) {
  brisel_core::test_support::ScratchDir scratch;
  auto disk = brisel_core::test_support::SmallDisk::make(scratch.path() / "disk", 1 << 20, 16);
  if (!disk) GTEST_SKIP() << "a small file system needs root";
  const fs::path folder = disk->path() / "Meeting";
  fs::create_directories(folder);
  std::ofstream(folder / lm::kMarkFile) << "pid 7\nlocked 0\n";
  fs::last_write_time(folder / lm::kMarkFile, fs::file_time_type::clock::now() - 2 * lm::kFreshFor);
  EXPECT_EQ(lm::look(folder), lm::Seen::Stale) << "judged while its time can be read";
  disk->fill_files();
  EXPECT_FALSE(lm::file_system_time(folder));
  EXPECT_EQ(lm::look(folder), lm::Seen::Live);
  disk->free();
  EXPECT_EQ(lm::look(folder), lm::Seen::Stale);
}

// The file system's time is read from the folder itself, whatever the process's clock says; a
// folder that is not there gives the fallback.
TEST(LiveMark, TheFileSystemsTimeIsReadWhereTheFolderIs) {
  brisel_core::test_support::ScratchDir scratch;
  const auto wrong = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  const auto now = lm::file_system_now(scratch.path(), wrong);
  EXPECT_LT(std::chrono::abs(now - std::chrono::system_clock::now()), std::chrono::seconds(30));
  EXPECT_EQ(lm::file_system_now(scratch.path() / "gone" / "meeting", wrong), wrong);
  EXPECT_TRUE(fs::is_empty(scratch.path())) << "nothing is left where the time was read";
}

}  // namespace
