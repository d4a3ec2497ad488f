// Bringing a meeting folder into line after an erasure: which transcript objects count as erased
// lines, what a folder looks like after its rewrite, and the folders that must be left alone.
#include "settings/privacy/files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "log/log.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace {
namespace files_test {

namespace fs = std::filesystem;
using namespace brisel_core::settings::privacy;
using files::RemovedLine;
using nlohmann::json;

using brisel_core::test_support::read_file;
using brisel_core::test_support::write_file;

TEST(ErasureFiles, RemovedLinesMatchByTrimmedExactTextAndCloseStart) {
  // Two lines with the same text at 12 s and 40 s, and odd neighbours, nested in an object inside
  // an array: the indices of the lines each removal list drops.
  const json doc = json::parse(R"([{"segments": [
      {"text": "Budget", "audio_start_time": 12.0},
      {"text": "Budget", "audio_start_time": 40.0},
      {"text": "  Padded  ", "audio_start_time": 5},
      {"text": "Zero", "audio_start_time": 0},
      {"text": "Untimed", "audio_start_time": null},
      {"text": "Stringly", "audio_start_time": "12"},
      {"text": 7},
      "Budget"
  ]}])");
  // The two start times are compared only when both sides hold a number: 12.03 against 12.0 is a
  // match, 0.05 against 0 is not, so the tolerance ends somewhere between. A start that is
  // missing, null or the string "12" leaves the text alone to decide, which is why "Stringly" goes
  // even with 99.0.
  const struct {
    std::string_view name;
    std::vector<RemovedLine> removed;
    // Indices into `segments`, in ascending order, because the loop below erases them from the
    // back.
    std::vector<int> dropped;
  } cases[] = {
      {"3 hundredths apart", {{"Budget", 12.03}}, {0}},
      {"a tenth apart", {{"Budget", 12.10}}, {}},
      {"no start time", {{"Budget", std::nullopt}}, {0, 1}},
      {"0 against 0.05", {{"Zero", 0.05}}, {}},
      {"extra spaces", {{"Padded", 5.0}}, {2}},
      {"other case", {{"budget", std::nullopt}}, {}},
      {"start null or text", {{"Untimed", 3.0}, {"Stringly", 99.0}}, {4, 5}},
      {"nothing removed", {}, {}},
  };
  for (const auto& c : cases) {
    // Each case works on its own copy, so one case's removals can't shift the indices of the next.
    json changed = doc;
    const auto count = files::remove_lines(changed, c.removed);
    json expected = doc;
    auto& segments = expected[0]["segments"];
    // Erasing from the back keeps the remaining indices valid. For {0, 1}, erasing 0 first would
    // move the padded line to index 1, and it would go instead of the second "Budget".
    for (auto it = c.dropped.rbegin(); it != c.dropped.rend(); ++it) segments.erase(static_cast<std::size_t>(*it));
    EXPECT_EQ(count, c.dropped.size()) << c.name;
    // Comparing the whole document also proves that the odd neighbours, a numeric text and a bare
    // string, come through unchanged.
    EXPECT_EQ(changed, expected) << c.name;
  }
}

// Gives each test a meeting folder that carries the name itself, inside a recordings root, and
// collects what is logged so that a test can check it for the name.
class FolderRewrite : public ::testing::Test {
 protected:
  // Must stay declared before `root` and `folder`: members are initialised in order of
  // declaration, and both paths are built from it.
  brisel_core::test_support::ScratchDir scratch;
  fs::path root = scratch.path() / "recordings";
  fs::path folder = root / "Anna interview";
  const files::Needle anna = *files::Needle::create("Anna");
  std::vector<std::string> logged;

  void SetUp() override {
    fs::create_directories(folder / ".checkpoints");
    brisel_core::log::init("info");
    brisel_core::log::set_sink([this](brisel_core::log::Level, std::string_view, std::string_view m) { logged.emplace_back(m); });
  }
  // The sink holds a pointer to this fixture, so it has to be taken out before `logged` is
  // destroyed; a later log line would otherwise write into a dead object.
  void TearDown() override { brisel_core::log::set_sink({}); }

  // No log line may carry the name.
  void expect_clean_log() {
    for (const auto& line : logged) EXPECT_EQ(line.find("Anna"), std::string::npos) << line;
  }
};

TEST_F(FolderRewrite, ReplacesTheNameAndDropsRemovedLinesFileByFile) {
  write_file(folder / "transcripts.json", R"({"version":1,"segments":[{"text":"I am Anna","audio_start_time":1.0,"speaker":"Anna"},{"text":"Hello","audio_start_time":2.0}]})");
  write_file(folder / "metadata.json", R"({"meeting_name":"Anna interview","Anna":"key stays"})");
  write_file(folder / "meeting.md", "# Anna interview\n\nAnnabel stays.\n");
  write_file(folder / "NOTES.MD", "anna said");
  // Its scrubbed name is "[removed] notes.md", which the next file already occupies, so the rename
  // has to find a free one.
  write_file(folder / "Anna notes.md", "plain");
  write_file(folder / "[removed] notes.md", "already here");
  write_file(folder / "Anna.txt", "Anna inside a text file");
  write_file(folder / "broken.json", "{not json: Anna");
  write_file(folder / "clean.json", R"({"b":1,"a":2})");
  write_file(folder / "audio.mp4", "AUDIO Anna bytes");
  write_file(folder / ".checkpoints" / "Anna.json", R"({"x":"Anna"})");
  // Equal content alone would not show that the file was left unwritten, so its time is kept for
  // comparison. The member order b, a serves the same end: writing it back as JSON would sort it.
  const auto untouched_time = fs::last_write_time(folder / "clean.json");

  // The removed line's start, 1.01, is close enough to the 1.0 in transcripts.json, so that whole
  // segment goes, its speaker included.
  const auto result = files::rewrite_session_folder(folder, {root}, anna, {{"I am Anna", 1.01}});

  const fs::path moved = root / "[removed] interview";
  ASSERT_EQ(result.new_location, moved);
  EXPECT_TRUE(result.complete);
  // Files that were only renamed, such as "Anna.txt" and "Anna notes.md", don't count.
  EXPECT_EQ(result.files_rewritten, 5u);  // transcripts, metadata, meeting.md, NOTES.MD, broken.json
  EXPECT_FALSE(fs::exists(folder));
  // Rewritten JSON is indented by two spaces with its members in name order, whatever the layout
  // was before.
  EXPECT_EQ(read_file(moved / "transcripts.json"), json::parse(R"({"segments":[{"audio_start_time":2.0,"text":"Hello"}],"version":1})").dump(2));
  EXPECT_EQ(read_file(moved / "metadata.json"), json::parse(R"({"Anna":"key stays","meeting_name":"[removed] interview"})").dump(2));
  EXPECT_EQ(read_file(moved / "meeting.md"), "# [removed] interview\n\nAnnabel stays.\n");
  EXPECT_EQ(read_file(moved / "NOTES.MD"), "[removed] said");
  EXPECT_EQ(read_file(moved / "broken.json"), "{not json: [removed]");
  // The counter follows the whole file name, extension included.
  EXPECT_EQ(read_file(moved / "[removed] notes.md 2"), "plain");
  EXPECT_EQ(read_file(moved / "[removed] notes.md"), "already here");
  // A text file gets a new name, but its content is not scrubbed.
  EXPECT_EQ(read_file(moved / "[removed].txt"), "Anna inside a text file");
  EXPECT_EQ(read_file(moved / "clean.json"), R"({"b":1,"a":2})");
  EXPECT_EQ(fs::last_write_time(moved / "clean.json"), untouched_time);
  EXPECT_EQ(read_file(moved / "audio.mp4"), "AUDIO Anna bytes");
  // The rewrite doesn't descend into subfolders: both the name and the content in here stay.
  EXPECT_EQ(read_file(moved / ".checkpoints" / "Anna.json"), R"({"x":"Anna"})");
  for (const auto& entry : fs::directory_iterator(moved)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".erasing")) << entry.path();
  }
  expect_clean_log();
}

TEST_F(FolderRewrite, AnInterruptedRenameIsFoundUnderTheScrubbedName) {
  const fs::path moved = root / "[removed] interview";
  // Stands for a run that renamed the folder but did not finish its files. The call below still
  // passes the old path.
  fs::rename(folder, moved);
  write_file(moved / "meeting.md", "Anna");
  const auto result = files::rewrite_session_folder(folder, {root}, anna, {});
  EXPECT_EQ(result.new_location, moved);
  EXPECT_EQ(result.files_rewritten, 1u);
  EXPECT_EQ(read_file(moved / "meeting.md"), "[removed]");
  // Nothing under either name: nothing to do.
  fs::remove_all(moved);
  const auto gone = files::rewrite_session_folder(folder, {root}, anna, {});
  EXPECT_EQ(gone.new_location, std::nullopt);
  EXPECT_EQ(gone.files_rewritten, 0u);
  // Deleting a folder that is already gone counts as success, so an erasure can be repeated.
  EXPECT_TRUE(files::delete_session_folder(folder, {root}, anna));
}

TEST_F(FolderRewrite, AFailedWriteLeavesTheFileAndTheResultIncomplete) {
  write_file(folder / "meeting.md", "Anna");
  // A directory sitting where the temporary file would go makes the write fail, without relying on
  // file permissions.
  fs::create_directory(folder / ".meeting.md.erasing");
  const auto result = files::rewrite_session_folder(folder, {root}, anna, {});
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.files_rewritten, 0u);
  const fs::path moved = root / "[removed] interview";
  EXPECT_EQ(read_file(moved / "meeting.md"), "Anna");
  // The folder's own name is scrubbed by now, so it is the content of meeting.md that still
  // counts.
  EXPECT_TRUE(files::folder_names(moved, anna));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("erasure: could not rewrite \"")) << logged[0];
  // The path is logged under the new folder name, since the old one would put the name in the log.
  EXPECT_NE(logged[0].find("[removed] interview/meeting.md"), std::string::npos) << logged[0];
  expect_clean_log();
}

// Outside today's recordings folders a meeting folder is the program's only while it holds what a
// meeting writes there (an earlier recordings folder's meeting, a folder the recording followed):
// then it is rewritten and removed as one inside them; otherwise it is left whole, and a rewrite
// of one that still names the person is incomplete.
TEST_F(FolderRewrite, AFolderOutsideTheRootsIsTheProgramsOnlyWhileItHoldsOnlyAMeetingsFiles) {
  const fs::path earlier = scratch.path() / "Earlier recordings";
  const struct {
    std::string_view name;
    std::vector<std::string> files;  // besides meeting.md naming her
    files::Roots roots;
    bool own;
  } cases[] = {
      {"a meeting's files", {"audio.wav", "transcripts.json", ".checkpoints/audio_chunk_001.mp4"}, {root}, true},
      {"and no recordings folder at all", {"audio.MP4"}, {}, true},
      {"a file the user put there", {"audio.wav", "notes.txt"}, {root}, false},
      {"a folder of the user's", {"audio.wav", "photos/a.jpg"}, {root}, false},
      {"the folder is a recordings folder itself", {"audio.wav"}, {root, earlier / "Anna call"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path outside = earlier / "Anna call";
    // Refused folders are still there after their case, so the next one starts from nothing.
    fs::remove_all(earlier);
    write_file(outside / "meeting.md", "# Anna call");
    for (const auto& file : c.files) write_file(outside / file, "x");
    logged.clear();

    const auto result = files::rewrite_session_folder(outside, c.roots, anna, {});
    const fs::path moved = earlier / "[removed] call";
    EXPECT_EQ(result.inside, c.own);
    EXPECT_EQ(result.complete, c.own) << "left alone, it still names her";
    EXPECT_EQ(result.new_location, c.own ? std::optional(moved) : std::nullopt);
    // A refused folder has not moved, so the checks below look for it in its old place.
    const fs::path now = c.own ? moved : outside;
    EXPECT_EQ(read_file(now / "meeting.md"), c.own ? "# [removed] call" : "# Anna call");
    EXPECT_EQ(files::folder_names(now, anna), !c.own);
    EXPECT_EQ(files::delete_session_folder(now, c.roots, anna), c.own);
    EXPECT_EQ(fs::exists(now), !c.own);
    for (const auto& file : c.files) EXPECT_EQ(fs::exists(outside / file), !c.own) << file;
    expect_clean_log();
  }
  // The roots' own rule is unchanged: inside, removal takes everything, whatever the folder holds.
  write_file(folder / "notes.txt", "x");
  // The same kind of file made the deletion outside the roots refuse.
  EXPECT_TRUE(files::delete_session_folder(folder, {root}, anna));
  EXPECT_FALSE(fs::exists(folder));
}

TEST(ErasureFiles, UniqueSiblingCountsFromTwoOnTheWholeName) {
  brisel_core::test_support::ScratchDir scratch;
  const fs::path base = scratch.path() / "x.md";
  EXPECT_EQ(files::unique_sibling(base, "a.md"), scratch.path() / "a.md");
  write_file(scratch.path() / "a.md", "");
  write_file(scratch.path() / "a.md 2", "");
  EXPECT_EQ(files::unique_sibling(base, "a.md"), scratch.path() / "a.md 3");
  // A bare file name has no parent path, so the sibling is placed in ".".
  EXPECT_EQ(files::unique_sibling("x.md", "y.md"), fs::path(".") / "y.md");
}

}  // namespace files_test
}  // namespace
