// Which meeting folders are the program's to rewrite, rename and remove: every one inside today's
// recordings folders, and one elsewhere only while the stored path is itself a folder holding
// nothing but what a meeting writes; never a recordings folder or a folder holding one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "settings/retention.h"
#include "support/files.h"
#include "support/fresh_process.h"
#include "support/scratch_dir.h"

namespace {
namespace own_folder_test {

namespace fs = std::filesystem;
using brisel_core::settings::retention::own_folder;
using brisel_core::settings::retention::Roots;
using brisel_core::test_support::write_file;

TEST(OwnFolder, InsideTheRootsOrHoldingOnlyAMeetingsFiles) {
  brisel_core::test_support::ScratchDir scratch;
  const fs::path root = scratch.path() / "Later recordings";
  const fs::path earlier = scratch.path() / "Earlier recordings";
  write_file(root / "inside" / "notes.txt", "the user's");
  write_file(earlier / "meeting" / "audio.wav", "x");
  write_file(earlier / "meeting" / "meeting.md", "x");
  write_file(earlier / "meeting" / ".checkpoints" / "manifest.json", "x");
  write_file(earlier / "kept" / "audio.wav", "x");
  write_file(earlier / "kept" / "audio.wav.txt", "the user's");
  // What a kill leaves of the program's own writes on their way into place.
  write_file(earlier / "cut-short" / "audio.mp4", "x");
  for (const char* left : {".meeting.md.3f2a9c1e-77b0-4c2e-9d1a-0b6f5e4c3d21.tmp", ".metadata.json.9f8e7d6c5b4a3928.tmp", ".transcripts.json.tmp",
                           "extras-journal.json.tmp", ".audio.mp4.partial", ".audio.wav.tmp", ".recording-in-progress"}) {
    write_file(earlier / "cut-short" / left, "x");
  }
  // The recording's mark, not renewed for an hour: the program that wrote it was ended.
  fs::last_write_time(earlier / "cut-short" / ".recording-in-progress", fs::file_time_type::clock::now() - std::chrono::hours(1));
  // A mark renewed just now: a recording (another copy's) still writes there.
  write_file(earlier / "being-recorded" / "audio.mp4", "x");
  write_file(root / "being-recorded" / ".recording-in-progress", "x");
  write_file(earlier / "being-recorded" / ".recording-in-progress", "x");
  write_file(earlier / "users-tmp" / "audio.wav", "x");
  write_file(earlier / "users-tmp" / ".notes.txt.tmp", "the user's");
  write_file(earlier / "holds-a-root" / "audio.wav", "x");
  fs::create_directories(earlier / "holds-a-root" / "sub");
  write_file(earlier / "linked-audio" / "audio.wav", "x");
  fs::create_symlink(earlier / "meeting" / "audio.wav", earlier / "linked-audio" / "other.wav");
  fs::create_directory_symlink(earlier / "meeting", scratch.path() / "link-to-meeting");
  write_file(scratch.path() / "a-file.wav", "x");

  const Roots roots{root, earlier / "holds-a-root" / "sub"};
  const struct {
    std::string_view name;
    fs::path stored;
    bool own;
    bool inside;
  } cases[] = {
      {"inside, whatever it holds", root / "inside", true, true},
      {"inside, spelt with a trailing separator", (root / "inside").string() + "/", true, true},
      {"elsewhere, a meeting's files only", earlier / "meeting", true, false},
      {"elsewhere, spelt through ..", earlier / "kept" / ".." / "meeting", true, false},
      {"elsewhere, with a file of another kind", earlier / "kept", false, false},
      {"elsewhere, with the program's own files cut short", earlier / "cut-short", true, false},
      {"elsewhere, with a temporary file of another kind", earlier / "users-tmp", false, false},
      {"elsewhere, still being recorded into", earlier / "being-recorded", false, false},
      {"inside, still being recorded into", root / "being-recorded", false, false},
      {"elsewhere, with a link among its files", earlier / "linked-audio", false, false},
      {"a link to a meeting's folder", scratch.path() / "link-to-meeting", false, false},
      {"a recordings folder itself", root, false, false},
      {"a folder holding a recordings folder", earlier / "holds-a-root", false, false},
      {"a file", scratch.path() / "a-file.wav", false, false},
      {"missing", earlier / "gone", false, false},
  };
  for (const auto& c : cases) {
    const auto own = own_folder(c.stored, roots);
    EXPECT_EQ(own.has_value(), c.own) << c.name;
    if (own) {
      EXPECT_EQ(own->inside, c.inside) << c.name;
      EXPECT_EQ(own->real, fs::canonical(c.stored)) << c.name;
    }
  }
  // The removal takes what a kill left, so the folder itself goes.
  brisel_core::settings::retention::remove_session_files(*own_folder(earlier / "cut-short", roots));
  EXPECT_FALSE(fs::exists(earlier / "cut-short"));
}

// This copy's clock an hour ahead of the file system's (set wrong, or another computer's beside a
// home on a server), and a recording of another copy writing into the folder on a file system
// that keeps no locks (its mark holds none and is renewed): the mark is judged on the file
// system's clock, so the folder is not taken for a killed recording's and removed under it.
TEST(OwnFolder, AFolderARecordingRenewsIsNotOwnedWhateverThisCopysClockSays) {
  if (!fs::exists(brisel_core::test_support::kClockMovingLibrary)) GTEST_SKIP() << "needs libfaketime (Debian faketime)";
  for (const char* offset : {"+1h", "-1d"}) {
    if (!brisel_core::test_support::in_a_fresh_process(std::chrono::minutes(2), brisel_core::test_support::clock_moved_by(offset))) continue;
    brisel_core::test_support::ScratchDir scratch;
    const fs::path root = scratch.path() / "Recordings";
    write_file(root / "live" / "audio.mp4", "x");
    write_file(root / "live" / ".recording-in-progress", "pid 7\nlocked 0\n");
    write_file(root / "ended" / "audio.mp4", "x");
    write_file(root / "ended" / ".recording-in-progress", "pid 7\nlocked 0\n");
    struct stat info {};
    ASSERT_EQ(::stat((root / "ended" / ".recording-in-progress").c_str(), &info), 0);
    const timespec ten_minutes_before[2] = {{info.st_mtim.tv_sec - 600, 0}, {info.st_mtim.tv_sec - 600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "ended" / ".recording-in-progress").c_str(), ten_minutes_before, 0), 0);
    EXPECT_FALSE(own_folder(root / "live", Roots{root}).has_value()) << "clock " << std::getenv("FAKETIME");
    EXPECT_TRUE(own_folder(root / "ended", Roots{root}).has_value()) << "clock " << std::getenv("FAKETIME");
    return;
  }
}

}  // namespace own_folder_test
}  // namespace
