// Shared metadata.json: changes from several writers at once lose nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "recording/metadata_file.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace brisel_core::recording::metadata_file {
namespace {

using brisel_core::test_support::read_file;

// Every thread changes one shared file but sets only its own key, so an update that overwrote
// another's work would show as a missing key or an older round. That makes 8 × 25 = 200 updates
// competing for one file.
TEST(MetadataFile, ConcurrentWritersEachKeepTheOthersKeys) {
  test_support::ScratchDir dir;
  constexpr int kWriters = 8;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        auto changed = update(dir.path(), [&](nlohmann::ordered_json& value) -> std::expected<void, std::string> {
          value["writer_" + std::to_string(w)] = r;
          return {};
        });
        // A failed ASSERT returns only from this thread's lambda: that writer stops its rounds,
        // while the others go on and are still joined.
        ASSERT_TRUE(changed) << changed.error();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto value = read(dir.path());
  ASSERT_TRUE(value) << value.error();
  // Rounds run from 0 to 24, so each key must end at 24. A lost key would come up as null here and
  // compare unequal.
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ((*value)["writer_" + std::to_string(w)], kRounds - 1);
  // Only the file itself is left: every temporary name was renamed away.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(MetadataFile, PrettyPrintedInKeyOrderWithoutFinalLineFeedAndAFailedChangeWritesNothing) {
  test_support::ScratchDir dir;
  // "b" goes in before "a", so output sorted by key would fail the comparison below; insertion
  // order has to survive the write.
  ASSERT_TRUE(update(dir.path(), [](nlohmann::ordered_json& value) -> std::expected<void, std::string> {
    value["b"] = 0.8700000047683716;
    value["a"] = nlohmann::ordered_json::object({{"x", nullptr}});
    return {};
  }));
  const std::string written = read_file(dir.path() / "metadata.json");
  EXPECT_EQ(written, "{\n  \"b\": 0.8700000047683716,\n  \"a\": {\n    \"x\": null\n  }\n}");

  // The value is changed before the refusal, so the unchanged file shows that an edit made in
  // memory is dropped when the change returns an error.
  auto refused = update(dir.path(), [](nlohmann::ordered_json& value) -> std::expected<void, std::string> {
    value["c"] = 1;
    return std::unexpected(std::string("no"));
  });
  EXPECT_EQ(refused.error(), "no");
  EXPECT_EQ(read_file(dir.path() / "metadata.json"), written);

  std::ofstream(dir.path() / "metadata.json") << "[not an object";
  EXPECT_FALSE(read(dir.path()));
  // The change itself succeeds here, so the failure can only come from the folder that is not
  // there.
  EXPECT_FALSE(update(dir.path() / "missing-folder", [](nlohmann::ordered_json&) -> std::expected<void, std::string> { return {}; }));
}

// Writers that must not replace a file they could not read tell the cases apart.
TEST(MetadataFile, UpdateFoundSaysWhatWasOnDisk) {
  test_support::ScratchDir dir;
  const auto file = dir.path() / "metadata.json";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    Found found;
    // What the change is handed: null both for no file and for one that cannot be parsed, so only
    // `found` tells those two apart.
    nlohmann::ordered_json value;
  };
  const Case cases[] = {
      {"missing", std::nullopt, Found::Missing, nullptr},
      {"not JSON", "{\"a\": ", Found::Unreadable, nullptr},
      {"not UTF-8", "{\"a\": \"\xFF\"}", Found::Unreadable, nullptr},
      {"an object", R"({"b": 1, "a": 2})", Found::Object, nlohmann::ordered_json::parse(R"({"b": 1, "a": 2})")},
      {"an array", "[1, 2]", Found::OtherValue, nlohmann::ordered_json::array({1, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is no error, so each case starts from an empty folder
    // whatever the one before left.
    std::filesystem::remove(file);
    if (c.text) std::ofstream(file, std::ios::binary) << *c.text;
    // Refusing every time lets the bytes on disk be compared afterwards, and for "missing" shows
    // that no file gets created.
    auto refused = update_found(dir.path(), [&](nlohmann::ordered_json& value, Found found) -> std::expected<void, std::string> {
      EXPECT_EQ(found, c.found);
      EXPECT_EQ(value, c.value);
      return std::unexpected(std::string("left as it was"));
    });
    EXPECT_EQ(refused.error(), "left as it was");
    EXPECT_EQ(std::filesystem::exists(file), c.text.has_value());
    if (c.text) {
      EXPECT_EQ(read_file(file), *c.text);
    }
  }
  // Sorting reaches objects inside arrays, and goes by character code: "_" (95) comes before "a"
  // (97), and "Y" (89) before "z" (122).
  EXPECT_EQ(with_sorted_keys(nlohmann::ordered_json::parse(R"({"b": [{"z": 1, "Y": 2}], "_": 0, "a": 1})")).dump(),
            R"({"_":0,"a":1,"b":[{"Y":2,"z":1}]})");
}

// What lies at the file's name in a folder the start looks at is anyone's: only a regular file of
// a bounded size is read, never through a link at the name, and nothing of the kind holds a reader
// or a writer.
TEST(MetadataFile, OnlyARegularFileOfBoundedSizeIsReadAsTheFolders) {
  test_support::ScratchDir dir;
  const auto make = [&](const char* name) {
    const auto folder = dir.path() / name;
    std::filesystem::create_directories(folder);
    return folder;
  };
  const std::string ours = R"({"recording_id":"r-1"})";
  test_support::write_file(dir.path() / "elsewhere.json", ours);
  const auto linked = make("linked");
  std::filesystem::create_symlink(dir.path() / "elsewhere.json", linked / kMetadataFile);
  const auto big = make("big");
  // The padding alone is kMaxBytes long, so the text around it takes the file over the bound. It
  // is otherwise valid JSON, which leaves size as the only reason to refuse it.
  test_support::write_file(big / kMetadataFile, R"({"recording_id":"r-1","pad":")" + std::string(kMaxBytes, 'y') + "\"}");
  const auto fifo = make("fifo");
  // An ordinary blocking open of a FIFO for reading waits until a writer appears, so a reader that
  // did that would hang the test here.
  ASSERT_EQ(::mkfifo((fifo / kMetadataFile).c_str(), 0600), 0);
  const auto plain = make("plain");
  test_support::write_file(plain / kMetadataFile, ours);

  // The control: the same text that lies behind the link is read when it is in a regular file, so
  // the refusal below is due to the link and not the content.
  EXPECT_EQ(recording_of(plain), "r-1");
  for (const auto& folder : {linked, big, fifo}) {
    SCOPED_TRACE(folder.filename().string());
    EXPECT_FALSE(read(folder));
    EXPECT_EQ(recording_of(folder), std::nullopt);
    // A writer replaces what lies at the name, never what a link there leads to.
    Found seen = Found::Object;
    ASSERT_TRUE(update_found(folder, [&](nlohmann::ordered_json& value, Found found) -> std::expected<void, std::string> {
      seen = found;
      value = nlohmann::ordered_json{{"status", "ended"}};
      return {};
    }));
    // `seen` began as Object, so this also fails if the change was never called.
    EXPECT_EQ(seen, Found::Unreadable);
    // symlink_status does not follow links, so a link left at the name would fail here even if it
    // led to a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / kMetadataFile)));
  }
  EXPECT_EQ(read_file(dir.path() / "elsewhere.json"), ours);
}

}  // namespace
}  // namespace brisel_core::recording::metadata_file
