// meeting.md as rebuilt from a real database file, against reviewed golden files, how it is
// written, and the metadata.json writers that share a meeting folder.

#include "meeting_markdown/meeting_markdown.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include "database/row_fixture.h"
#include "support/golden.h"
#include "llm/summary_language.h"
#include "recording/metadata_file.h"
#include "support/files.h"
#include "support/scratch_dir.h"

// The paths of the files this program has flushed to the disk, in order: every call of fsync
// passes through here on its way to the C library.
std::mutex synced_mutex;
std::vector<std::string> synced_paths;

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  char path[4096] = {};
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  {
    std::lock_guard lock(synced_mutex);
    synced_paths.emplace_back(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return real(fd);
}

namespace {

namespace fs = std::filesystem;
using namespace brisel_core;
using nlohmann::json;

using brisel_core::test_support::read_file;

// Compares with the reviewed file; BRISEL_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(const std::string& name, const std::string& actual) {
  test_support::expect_golden(test_support::source_file("brisel-core/tests/meeting_markdown/golden") / name, actual);
}

// The reviewed files are found from any folder, with or without BRISEL_SOURCE_DIR, and a missing
// one fails naming it rather than comparing with nothing.
TEST(GoldenFiles, AreFoundFromTheBuiltTreeAndAMissingOneFailsNamingIt) {
  const char* set = std::getenv("BRISEL_SOURCE_DIR");
  const std::optional<std::string> kept = set ? std::optional<std::string>(set) : std::nullopt;
  ::unsetenv("BRISEL_SOURCE_DIR");
  const auto found = test_support::source_file("brisel-core/tests/meeting_markdown/golden/empty.md");
  if (kept) ::setenv("BRISEL_SOURCE_DIR", kept->c_str(), 1);
  EXPECT_TRUE(fs::is_regular_file(found)) << found;

  const auto missing = test_support::source_file("brisel-core/tests/meeting_markdown/golden/no-such.md");
  EXPECT_NONFATAL_FAILURE(test_support::expect_golden(missing, "text"), "golden file not found: " + missing.string());
}

class MeetingMarkdown : public database::row_test::RowFixture {
 protected:
  void meeting(const std::string& id, const std::string& folder) {
    exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('" + id +
         "', 'Weekly sync', '2025-03-04T09:15:02.120+00:00', '2025-03-04T09:15:02+00:00', '" + folder + "')");
  }
  void result(const std::string& id, const json& doc) {
    exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES ('" + id +
         "', 'completed', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', '" + doc.dump() + "')");
  }
  std::string rebuilt(const std::string& id) {
    auto done = meeting_markdown::try_regenerate(pool(), id);
    EXPECT_TRUE(done) << done.error();
    return read_file(scratch.path() / "meeting.md");
  }
  test_support::ScratchDir scratch;
};

TEST_F(MeetingMarkdown, NoLinesAndNoSummary) {
  meeting("m", scratch.path().string());
  expect_golden("empty.md", rebuilt("m"));
}

TEST_F(MeetingMarkdown, StampsFromAudioStartOrTheStoredTimestamp) {
  meeting("m", scratch.path().string());
  result("m", {{"markdown", "\n\n## Summary\n\n- Budget agreed\n\n"}});
  const std::pair<const char*, const char*> lines[] = {
      {"NULL", "no start"}, {"-1", "  negative start  "}, {"0", "zero"}, {"59.999", "just under a minute"},
      {"3599", "just under an hour"}, {"3600", "an hour"}, {"6000", "a hundred minutes"}};
  int n = 0;
  for (const auto& [start, text] : lines) {
    exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES ('l" + std::to_string(n++) +
         "', 'm', '" + text + "', '12:00', " + start + ")");
  }
  expect_golden("stamps.md", rebuilt("m"));
}

TEST_F(MeetingMarkdown, SummaryFallsBackToTheEditorBlocksThenTheSections) {
  meeting("m", scratch.path().string());
  const json blocks = json::array({{{"content", {{{"text", "Hel"}}, {{"text", "lo"}}, {{"href", "x"}}}},
                                    {"children", {{{"content", {{{"text", "child"}}}}}}}},
                                   {{"content", {{{"text", "   "}}}}, {"children", {{{"content", {{{"text", "orphan child"}}}}}}}}});
  result("m", {{"markdown", "  "}, {"summary_json", blocks}});
  expect_golden("blocks.md", rebuilt("m"));

  exec("UPDATE summary_processes SET result = '" +
       json{{"MeetingNotes",
             {{"sections", {{{"title", "Decisions"}, {"blocks", blocks}}, {{"title", ""}, {"blocks", blocks}}, {{"title", "Empty"}}, {{"title", ""}}}}}}}
           .dump() +
       "'");
  expect_golden("sections.md", rebuilt("m"));

  exec("UPDATE summary_processes SET result = 'not json'");
  EXPECT_NE(rebuilt("m").find("_No summary yet._"), std::string::npos);
}

TEST_F(MeetingMarkdown, ABlankFolderOrAMissingMeetingWritesNothing) {
  meeting("blank", "   ");
  EXPECT_TRUE(meeting_markdown::try_regenerate(pool(), "blank"));
  EXPECT_TRUE(meeting_markdown::try_regenerate(pool(), "nobody"));
  EXPECT_TRUE(fs::is_empty(scratch.path()));
  // A folder that is gone is an error for the rebuild, and only a log line for its callers.
  meeting("gone", (scratch.path() / "gone").string());
  EXPECT_FALSE(meeting_markdown::try_regenerate(pool(), "gone"));
  meeting_markdown::regenerate_meeting_markdown(pool(), "gone");
}

// The text reaches the disk under its temporary name before the rename makes it meeting.md, the
// folder after it, and the failures keep their texts.
TEST_F(MeetingMarkdown, TheFileIsOnTheDiskBeforeItIsRenamedIntoPlace) {
  {
    std::lock_guard lock(synced_mutex);
    synced_paths.clear();
  }
  ASSERT_TRUE(meeting_markdown::write_markdown_file(scratch.path(), "# Notes\n"));
  EXPECT_EQ(read_file(scratch.path() / "meeting.md"), "# Notes\n");
  std::vector<std::string> synced;
  {
    std::lock_guard lock(synced_mutex);
    synced = synced_paths;
  }
  // The file before the rename, its folder after it.
  ASSERT_EQ(synced.size(), 2u) << "meeting.md was put in place without being flushed to the disk";
  const std::string name = fs::path(synced[0]).filename().string();
  EXPECT_EQ(fs::path(synced[0]).parent_path(), scratch.path());
  EXPECT_EQ(fs::path(synced[1]), scratch.path());
  EXPECT_TRUE(name.starts_with(".meeting.md.") && name.ends_with(".tmp") && name.size() == std::string(".meeting.md.").size() + 36 + 4) << name;
  EXPECT_EQ(std::vector<std::string>{"meeting.md"}, [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(scratch.path())) names.push_back(e.path().filename().string());
    return names;
  }());

  // A folder that is not there: the temporary file cannot be written.
  auto failed = meeting_markdown::write_markdown_file(scratch.path() / "gone", "x");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to write " + (scratch.path() / "gone" / ".meeting.md.").string())) << failed.error();
  // A folder named meeting.md in the way: the rename fails.
  fs::create_directories(scratch.path() / "blocked" / "meeting.md" / "inside");
  auto blocked = meeting_markdown::write_markdown_file(scratch.path() / "blocked", "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to replace " + (scratch.path() / "blocked" / "meeting.md").string() + " with ")) << blocked.error();
}

TEST_F(MeetingMarkdown, TitleAndCalendarSyncsKeepTheOtherKeys) {
  meeting("m", scratch.path().string());
  std::ofstream(scratch.path() / "metadata.json") << R"({"version":"1.0","meeting_name":"Old","status":"completed"})";
  ASSERT_TRUE(meeting_markdown::try_sync_metadata_title(pool(), "m", "New"));
  meeting_markdown::sync_metadata_calendar_event(scratch.path(), {"ev-1", "google", {"Ann", "Bob"}});
  meeting_markdown::sync_metadata_calendar_event(scratch.path(), {"ev-2", "apple", {}});
  EXPECT_EQ(read_file(scratch.path() / "metadata.json"),
            json::parse(R"({"calendar_attendees":["Ann","Bob"],"calendar_event_id":"ev-2","calendar_source":"apple",)"
                        R"("meeting_name":"New","status":"completed","version":"1.0"})")
                .dump(2));
  // Without "meeting_name" the title sync leaves the file alone; text that is not JSON is its error.
  std::ofstream(scratch.path() / "metadata.json") << R"({"version":"1.0"})";
  ASSERT_TRUE(meeting_markdown::try_sync_metadata_title(pool(), "m", "New"));
  EXPECT_EQ(read_file(scratch.path() / "metadata.json"), R"({"version":"1.0"})");
  std::ofstream(scratch.path() / "metadata.json") << "{";
  EXPECT_EQ(meeting_markdown::try_sync_metadata_title(pool(), "m", "New").error(), "metadata.json is not valid JSON");
}

// Every writer of metadata.json takes the folder's lock and writes its own temporary file, so two
// writers of different keys never lose each other's change.
TEST_F(MeetingMarkdown, ConcurrentWritersOfDifferentKeysBothKeepTheirChange) {
  meeting("m", scratch.path().string());
  for (int round = 0; round < 40; ++round) {
    std::ofstream(scratch.path() / "metadata.json") << R"({"meeting_name":"A","version":"1.0"})";
    const std::string title = "Title " + std::to_string(round);
    std::thread titles([&] { ASSERT_TRUE(meeting_markdown::try_sync_metadata_title(pool(), "m", title)); });
    std::thread calendar([&] { meeting_markdown::sync_metadata_calendar_event(scratch.path(), {"ev", "google", {}}); });
    std::thread language([&] { ASSERT_TRUE(llm::summary_language::write_summary_language_to_metadata(scratch.path(), std::string("da"))); });
    std::thread saver([&] {
      ASSERT_TRUE(recording::metadata_file::update(scratch.path(), [](nlohmann::ordered_json& o) -> std::expected<void, std::string> {
        o["status"] = "completed";
        return {};
      }));
    });
    titles.join();
    calendar.join();
    language.join();
    saver.join();
    const json now = json::parse(read_file(scratch.path() / "metadata.json"));
    ASSERT_EQ(now.value("meeting_name", ""), title) << "round " << round;
    ASSERT_EQ(now.value("calendar_event_id", ""), "ev") << "round " << round;
    ASSERT_EQ(now.value("summary_language", ""), "da") << "round " << round;
    ASSERT_EQ(now.value("status", ""), "completed") << "round " << round;
    ASSERT_EQ(now.value("version", ""), "1.0");
  }
  for (const auto& entry : fs::directory_iterator(scratch.path())) EXPECT_EQ(entry.path().extension(), ".json") << "no temporary file left";
}

}  // namespace
