// File names made from meeting titles, the 255-byte cut, and the clean-up of staged folders by age.

#include "sharing/export_staging.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "recording/atomic_file.h"
#include "support/fresh_process.h"
#include "support/scratch_dir.h"
#include "text/unicode.h"

namespace {

namespace ex = brisel_core::sharing::export_;
namespace fs = std::filesystem;

TEST(SafeFileName, Titles) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Plan: Q3/Q4?", "Plan- Q3-Q4-"},
      {R"(a"b*c<d>e\f|g)", "a-b-c-d-e-f-g"},
      {"tab\there\x7F\u0085end", "tab-here--end"},
      {"...", "Brisel session"},
      {"   ", "Brisel session"},
      {"", "Brisel session"},
      // White space first, then dots: the spaces the dots uncover stay.
      {" . word . ", " word "},
      {"\u3000Räte\u00A0", "Räte"},
      {std::string(200, 'x'), std::string(120, 'x')},
      {std::string(119, 'x') + " y", std::string(119, 'x') + " "},  // a cut may end in a space
  };
  for (const auto& [title, expected] : cases) EXPECT_EQ(ex::safe_file_name(title), expected) << title;
}

TEST(SafeFileName, LongNamesAreCutToLinuxsLimitOnACharacterBoundary) {
  std::string cjk;
  for (int i = 0; i < 150; ++i) cjk += "会";  // three bytes each
  const std::string stem = ex::safe_file_name(cjk);
  EXPECT_EQ(brisel_core::text::count_chars(stem), 120u);
  const std::string staged = ex::fit_file_name(stem, ".pdf");
  EXPECT_EQ(staged.size(), 83u * 3 + 4);
  EXPECT_TRUE(brisel_core::text::is_valid_utf8(staged));
  EXPECT_EQ(ex::fit_file_name(stem, " 2.pdf").size(), 255u);
  EXPECT_EQ(ex::fit_file_name("short", ".md"), "short.md");
}

TEST(FinalComponent, OfPathsAsPagesWriteThem) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/cache/exports/u/Weekly sync.pdf", "Weekly sync.pdf"}, {"notes", "notes"}, {"a/b/", "b"}, {"a/b/.", "b"},
      {"", std::nullopt}, {"/", std::nullopt}, {".", std::nullopt}, {"a/..", std::nullopt}, {"./x", "x"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(ex::final_component(path), expected) << path;
}

TEST(CopyToFreeName, NeverReplacesWhatIsThere) {
  brisel_core::test_support::ScratchDir source, downloads;
  const auto file = [](const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; };
  const auto contents = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  };
  file(source.path() / "Weekly sync.pdf", "new");
  file(downloads.path() / "Weekly sync.pdf", "old 1");
  file(downloads.path() / "Weekly sync 2.pdf", "old 2");
  auto copied = ex::copy_to_free_name(downloads.path(), source.path() / "Weekly sync.pdf", "Weekly sync.pdf");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, downloads.path() / "Weekly sync 3.pdf");
  EXPECT_EQ(contents(*copied), "new");
  EXPECT_EQ(contents(downloads.path() / "Weekly sync.pdf"), "old 1");

  // Without an extension no dot is added; a leading dot is no extension; a dangling link counts.
  for (const char* name : {"notes", ".notes"}) file(source.path() / name, name);
  fs::create_directory(downloads.path() / "notes");
  fs::create_symlink(downloads.path() / "gone", downloads.path() / ".notes");
  EXPECT_EQ(*ex::copy_to_free_name(downloads.path(), source.path() / "notes", "notes"), downloads.path() / "notes 2");
  EXPECT_EQ(*ex::copy_to_free_name(downloads.path(), source.path() / ".notes", ".notes"), downloads.path() / ".notes 2");
  EXPECT_FALSE(fs::exists(downloads.path() / "gone"));

  // A source that is gone fails with the system's text and leaves nothing behind.
  EXPECT_EQ(ex::copy_to_free_name(downloads.path(), source.path() / "missing.md", "missing.md").error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(downloads.path() / "missing.md"));
}

// The copy is killed part-way (the file-size limit's signal ends it at its first megabyte): no
// name the user opens shows any of it, and the next delivery takes the name. The hidden file the
// kill left goes with a delivery an hour later; one still being written, and the user's own
// hidden files, stay.
TEST(CopyToFreeName, AKillDuringTheCopyLeavesNothingUnderTheName) {
  brisel_core::test_support::ScratchDir source, downloads;
  const std::string bytes(4 << 20, 'a');
  std::ofstream(source.path() / "Recording.mp4", std::ios::binary) << bytes;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_DFL);
    (void)ex::copy_to_free_name(downloads.path(), source.path() / "Recording.mp4", "Recording.mp4");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the copy was not cut short: " << status;
  std::vector<std::string> visible;
  for (const auto& entry : fs::directory_iterator(downloads.path())) {
    if (!entry.path().filename().string().starts_with(".")) visible.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(visible, std::vector<std::string>{});

  auto copied = ex::copy_to_free_name(downloads.path(), source.path() / "Recording.mp4", "Recording.mp4");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, downloads.path() / "Recording.mp4");
  EXPECT_EQ(fs::file_size(*copied), bytes.size());

  auto hidden = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads.path())) {
      if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto left = hidden();
  ASSERT_EQ(left.size(), 1u) << "the kill's temporary file";
  auto being_written = brisel_core::recording::atomic_file::PendingFile::create(downloads.path(), "Notes.md");
  ASSERT_TRUE(being_written);
  std::ofstream(downloads.path() / ".notes.partial") << "the user's";
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::minutes(61);
  for (const auto& name : {left[0], being_written->temporary().filename().string(), std::string(".notes.partial")}) {
    fs::last_write_time(downloads.path() / name, hour_ago);
  }
  ASSERT_TRUE(ex::copy_to_free_name(downloads.path(), source.path() / "Recording.mp4", "Recording.mp4"));
  auto expected = std::vector<std::string>{".notes.partial", being_written->temporary().filename().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(hidden(), expected);
}

// The hour a killed delivery's hidden file is kept for is read on the file system's clock, which
// stamped the file: with this copy's clock set two hours back it still goes after the hour, and
// with it two hours ahead one left ten minutes ago stays.
TEST(CopyToFreeName, AKilledDeliverysFileIsAgedOnTheFileSystemsClock) {
  if (!fs::exists(brisel_core::test_support::kClockMovingLibrary)) GTEST_SKIP() << "needs libfaketime (Debian faketime)";
  for (const char* offset : {"-2h", "+2h"}) {
    if (!brisel_core::test_support::in_a_fresh_process(std::chrono::minutes(2), brisel_core::test_support::clock_moved_by(offset))) continue;
    brisel_core::test_support::ScratchDir source, downloads;
    std::ofstream(source.path() / "Notes.md") << "notes";
    const auto left_ago = [&](const std::string& name, int minutes) {
      const fs::path path = downloads.path() / name;
      std::ofstream(path) << "part of an earlier delivery";
      struct stat info {};
      ASSERT_EQ(::stat(path.c_str(), &info), 0);
      const timespec then[2] = {{info.st_mtim.tv_sec - minutes * 60, 0}, {info.st_mtim.tv_sec - minutes * 60, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), then, 0), 0);
    };
    left_ago(".Recording.mp4.00112233445566aa.partial", 61);
    left_ago(".Recording.mp4.00112233445566bb.partial", 10);
    ASSERT_TRUE(ex::copy_to_free_name(downloads.path(), source.path() / "Notes.md", "Notes.md"));
    EXPECT_FALSE(fs::exists(downloads.path() / ".Recording.mp4.00112233445566aa.partial")) << "clock " << std::getenv("FAKETIME");
    EXPECT_TRUE(fs::exists(downloads.path() / ".Recording.mp4.00112233445566bb.partial")) << "clock " << std::getenv("FAKETIME");
    return;
  }
}

class ClearOldExports : public ::testing::Test {
 protected:
  brisel_core::test_support::ScratchDir scratch;
  const brisel_core::sync::WallTime now = std::chrono::system_clock::now();

  fs::path folder(std::string_view name, std::chrono::seconds age) {
    const fs::path path = scratch.path() / name;
    fs::create_directories(path);
    std::ofstream(path / "file.pdf") << "x";
    set_age(path, age);
    return path;
  }
  void set_age(const fs::path& path, std::chrono::seconds age) {
    const auto when = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
    const timespec times[2] = {{when / 1'000'000'000, when % 1'000'000'000}, {when / 1'000'000'000, when % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  bool there(std::string_view name) { return fs::exists(fs::symlink_status(scratch.path() / name)); }
};

TEST_F(ClearOldExports, RemovesOnlySubFoldersOfAgeOrFromTheFuture) {
  folder("fresh", std::chrono::seconds(599));
  folder("stale", std::chrono::seconds(600));
  folder("future", std::chrono::seconds(-3600));
  std::ofstream(scratch.path() / "plain.pdf") << "x";
  set_age(scratch.path() / "plain.pdf", std::chrono::hours(48));
  // A link to an old folder elsewhere is not a folder of ours: neither it nor its target goes.
  brisel_core::test_support::ScratchDir outside;
  fs::create_directory(outside.path() / "old");
  fs::create_directory_symlink(outside.path() / "old", scratch.path() / "link");
  set_age(outside.path() / "old", std::chrono::hours(48));
  set_age(scratch.path() / "link", std::chrono::hours(48));

  ex::clear_old_exports(scratch.path(), std::chrono::seconds(600), now);
  EXPECT_TRUE(there("fresh"));
  EXPECT_FALSE(there("stale"));
  EXPECT_FALSE(there("future"));
  EXPECT_TRUE(there("plain.pdf"));
  EXPECT_TRUE(fs::is_symlink(scratch.path() / "link"));
  EXPECT_TRUE(fs::exists(outside.path() / "old"));

  // A folder that does not exist is no error.
  ex::clear_old_exports(scratch.path() / "missing", std::chrono::seconds(600), now);
}

}  // namespace
