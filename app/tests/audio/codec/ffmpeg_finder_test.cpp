// Where FFmpeg is taken from, and where never.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "audio/codec/ffmpeg.h"
#include "support/scratch_dir.h"

namespace app_lib::audio::ffmpeg {
namespace {

namespace fs = std::filesystem;

// A file made by a stream has no execute permission, so the mode is set afterwards. The search
// asks for that permission in PATH folders.
void make_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), 0755);
}

// Changes the working directory for the whole process and puts it back on leaving the scope.
// Declare it after the ScratchDir, so that the old directory is restored before the scratch folder
// goes.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(FfmpegSearch, OrderOfPlaces) {
  brisel_core::test_support::ScratchDir dir;
  const fs::path exe = dir.path() / "bin";
  const fs::path path_dir = dir.path() / "usr-bin";
  const fs::path home = dir.path() / "home";
  // The lookup through ".." resolves on disk only if this folder exists.
  fs::create_directories(exe);
  SearchPlaces places{exe, path_dir.string(), home};

  EXPECT_FALSE(search_ffmpeg(places));

  fs::create_directories(dir.path() / "Resources" / "ffmpeg");  // anything of that name counts there
  // Paths compare by their text, so the result must keep the ".." unresolved.
  EXPECT_EQ(search_ffmpeg(places), exe / ".." / "Resources" / "ffmpeg");

  // Places are filled from the lowest rank to the highest and the earlier ones stay, so each new
  // answer proves that the new place wins.
  fs::create_directories(home / ".local" / "bin" / "ffmpeg");
  EXPECT_EQ(search_ffmpeg(places), home / ".local" / "bin" / "ffmpeg");

  make_program(path_dir / "ffmpeg");
  EXPECT_EQ(search_ffmpeg(places), path_dir / "ffmpeg");

  fs::create_directories(exe / "ffmpeg");  // beside the program only a file counts
  EXPECT_EQ(search_ffmpeg(places), path_dir / "ffmpeg");
  fs::remove(exe / "ffmpeg");
  make_program(exe / "ffmpeg");
  EXPECT_EQ(search_ffmpeg(places), exe / "ffmpeg");
}

TEST(FfmpegSearch, NeverTheWorkingDirectoryNorARelativePathEntry) {
  brisel_core::test_support::ScratchDir dir;
  make_program(dir.path() / "ffmpeg");
  make_program(dir.path() / "tools" / "ffmpeg");
  fs::create_directories(dir.path() / "plain");
  std::ofstream(dir.path() / "plain" / "ffmpeg") << "x";  // not executable: skipped in PATH
  WorkingDirectory cwd(dir.path());
  // PATH holds an empty entry, ".", "tools" and "./tools", each of which would reach a real
  // program from this working directory, and then one absolute folder whose file is not
  // executable.
  SearchPlaces places{std::nullopt, std::string(":.:tools:./tools:") + (dir.path() / "plain").string(), std::nullopt};
  EXPECT_FALSE(search_ffmpeg(places));

  // The relative entry is passed over without ending the search, and the same folder is accepted
  // once it is given as an absolute path.
  places.path_variable = "tools:" + (dir.path() / "tools").string();
  EXPECT_EQ(search_ffmpeg(places), dir.path() / "tools" / "ffmpeg");
}

TEST(FfmpegSearch, TheProcessWideAnswerIsTheSameOnEveryCall) {
  // The answer may be empty on a machine without FFmpeg; only its being the same twice is checked.
  const auto first = find_ffmpeg_path();
  EXPECT_EQ(find_ffmpeg_path(), first);
}

}  // namespace
}  // namespace app_lib::audio::ffmpeg
