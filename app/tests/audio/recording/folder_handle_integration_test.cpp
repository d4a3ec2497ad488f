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

}  // namespace
}  // namespace app_lib::audio::folder_handle
