// FolderHandle against real folders: every look at a folder given a name the program cannot store
// ends naming the folder where it is, under a name that can be, whichever look made the rename.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>
#include <vector>

#include "audio/recording/folder_handle.h"
#include "support/scratch_dir.h"
#include "text/path_text.h"

namespace app_lib::audio::folder_handle {
namespace {

namespace fs = std::filesystem;

// The saver's handle and the record's second one look at the same moment, right after the user
// gave the folder a name that is not UTF-8: one of them renames it, and the other, whose rename
// finds the name gone, must still answer where the folder is now, never the name it no longer has.
TEST(FolderHandleRename, TwoLooksAtOnceBothFindTheStorableName) {
  brisel_core::test_support::ScratchDir dir;
  const fs::path first = dir.path() / "Budget";
  fs::create_directories(first);
  auto saver = FolderHandle::open(first);
  ASSERT_TRUE(saver) << saver.error();
  auto record = saver->duplicate();
  ASSERT_TRUE(record) << record.error();
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const fs::path odd = dir.path() / ("Budget \xff" + std::to_string(round));
    ASSERT_EQ(::rename(saver->last_seen().c_str(), odd.c_str()), 0);
    Whereabouts seen[2];
    std::barrier both(2);
    std::thread other([&] {
      both.arrive_and_wait();
      seen[1] = record->locate();
    });
    both.arrive_and_wait();
    seen[0] = saver->locate();
    other.join();
    const fs::path storable = dir.path() / ("Budget _" + std::to_string(round));
    ASSERT_TRUE(fs::is_directory(storable));
    for (const auto& where : seen) {
      EXPECT_EQ(where.path, storable) << "fate " << static_cast<int>(where.fate);
      EXPECT_FALSE(where.unstorable);
    }
    EXPECT_EQ(saver->last_seen(), storable);
    EXPECT_EQ(record->last_seen(), storable);
  }
}

// A folder reached through a link left at its name, after it was moved (to another disk, as the
// recording's new handle finds it) into a folder whose own name is not UTF-8: it was never seen
// under a storable name, so it goes into the nearest folder above it whose path can be stored.
TEST(FolderHandleRename, AFolderFirstSeenInsideAnUnstorableFolderGoesToTheNearestStorableOne) {
  brisel_core::test_support::ScratchDir dir;
  const fs::path top = fs::canonical(dir.path());
  const fs::path odd = top / "disk" / "O\xff";
  fs::create_directories(odd / "Budget");
  fs::create_directories(top / "recordings");
  fs::create_directory_symlink(odd / "Budget", top / "recordings" / "Budget");
  auto handle = FolderHandle::open(top / "recordings" / "Budget");
  ASSERT_TRUE(handle) << handle.error();
  const auto where = handle->locate();
  EXPECT_EQ(where.fate, Fate::Moved);
  EXPECT_FALSE(where.unstorable);
  EXPECT_EQ(where.path, top / "disk" / "Budget");
  EXPECT_TRUE(fs::is_directory(top / "disk" / "Budget"));
  EXPECT_EQ(handle->last_seen(), top / "disk" / "Budget");
}

// A name of the longest length a folder may have, one byte not UTF-8, whose storable form is taken:
// the free form with "_2" is cut to fit, at a character's end, rather than never made.
TEST(FolderHandleRename, ALongestNameWhoseStorableFormIsTakenGetsAFreeOneThatFits) {
  brisel_core::test_support::ScratchDir dir;
  const fs::path top = fs::canonical(dir.path());
  struct Case {
    std::string name, taken, expected;
  };
  // Two-byte characters, so that a cut at a byte count could split one.
  auto twos = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xc3\xa4";
    return s;
  };
  const std::vector<Case> cases = {
      {std::string(254, 'a') + "\xff", std::string(254, 'a') + "_", std::string(253, 'a') + "_2"},
      {"\xff" "c" + twos(126), "_c" + twos(126), "_c" + twos(125) + "_2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.size());
    const fs::path folder = top / "Budget";
    fs::create_directories(folder);
    auto handle = FolderHandle::open(folder);
    ASSERT_TRUE(handle) << handle.error();
    fs::create_directories(top / c.taken);
    ASSERT_EQ(::rename(folder.c_str(), (top / c.name).c_str()), 0);
    const auto where = handle->locate();
    EXPECT_FALSE(where.unstorable);
    EXPECT_EQ(where.path, top / c.expected);
    EXPECT_TRUE(fs::is_directory(top / c.expected));
    EXPECT_TRUE(brisel_core::text::path_to_text(where.path).has_value());
    fs::remove_all(top / c.expected);
    fs::remove_all(top / c.taken);
  }
}

}  // namespace
}  // namespace app_lib::audio::folder_handle
