#include "diag/diag.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

using namespace brisel_core;
namespace fs = std::filesystem;

using brisel_core::test_support::read_file;

TEST(DiagnosticNotes, TheOlderFileTakesTheLogForm) {
  EXPECT_EQ(diag::older_file("/x/notes.log"), fs::path("/x/notes.log.1"));
  EXPECT_EQ(diag::older_file("/x/notes.txt"), fs::path("/x/notes.log.1"));
  EXPECT_EQ(diag::older_file("/x/notes"), fs::path("/x/notes.log.1"));
  EXPECT_EQ(diag::older_file("/x/notes.tar.gz"), fs::path("/x/notes.tar.log.1"));
}

TEST(DiagnosticNotes, FormatsOneShortLine) {
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 10 / 1} + std::chrono::hours{9} + std::chrono::minutes{30} +
                  std::chrono::milliseconds{250};
  EXPECT_EQ(diag::format_line(at, "outcome/failed x", "model\tsaid\n\n  no  "), "2026-10-01T09:30:00.250Z [outcomefailedx] model said no\n");
  EXPECT_EQ(diag::format_line(at, "é ü!", "x"), "2026-10-01T09:30:00.250Z [] x\n");

  const std::string exact(300, 'a');
  EXPECT_EQ(diag::format_line(at, "t", exact), "2026-10-01T09:30:00.250Z [t] " + exact + "\n");
  // 301 characters, two bytes each: cut after 300 characters, not bytes.
  std::string long_text;
  for (int i = 0; i < 301; ++i) long_text += "\xc3\xa9";
  EXPECT_EQ(diag::format_line(at, "t", long_text), "2026-10-01T09:30:00.250Z [t] " + long_text.substr(0, 600) + "...\n");
}

// The path is set once per process (here, once per scope), so one test covers the whole life of
// the file.
TEST(DiagnosticNotes, WritesOnlyOnceAPathIsSetAndRotatesBySize) {
  test_support::ScratchDir dir;
  const diag::PathScope fresh;
  const fs::path file = dir.path() / "notes.log";
  diag::note("voices", "dropped: no path yet");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  ASSERT_TRUE(diag::set_path(file));
  EXPECT_FALSE(diag::set_path(dir.path() / "other.log"));
  diag::note("voices", "matched 2 of 3");
  EXPECT_NE(read_file(file).find("[voices] matched 2 of 3\n"), std::string::npos);

  // A file of exactly the limit is not rotated; one byte more is, at the next note.
  std::ofstream(file, std::ios::trunc) << std::string(diag::kRotateBytes, 'x');
  diag::note("a", "first");
  EXPECT_FALSE(fs::exists(dir.path() / "notes.log.1"));
  diag::note("b", "second");
  ASSERT_TRUE(fs::exists(dir.path() / "notes.log.1"));
  EXPECT_GT(fs::file_size(dir.path() / "notes.log.1"), diag::kRotateBytes);
  EXPECT_NE(read_file(file).find("[b] second"), std::string::npos);
  EXPECT_EQ(read_file(file).find("[a] first"), std::string::npos);

  // The next rotation replaces the older file.
  brisel_core::test_support::append_file(file, std::string(diag::kRotateBytes, 'y'));
  diag::note("c", "third");
  EXPECT_NE(read_file(dir.path() / "notes.log.1").find("[b] second"), std::string::npos);
  EXPECT_EQ(read_file(file).find("[b] second"), std::string::npos);
}

}  // namespace
