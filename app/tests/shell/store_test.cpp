#include "shell/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/app_notices.h"
#include "support/small_disk.h"

#include <fstream>

namespace {

namespace fs = std::filesystem;
using app_lib::shell::Stores;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("brisel-store-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(StoreTest, ChangesReachTheFileAndASecondReader) {
  Stores stores(dir);
  auto prefs = *stores.open("app_preferences.json");
  ASSERT_TRUE(prefs->set("theme", "dark"));
  ASSERT_TRUE(prefs->set("preferences", {{"show_in_dock", true}}));
  EXPECT_EQ(*stores.open("app_preferences.json"), prefs);  // one object per file

  Stores fresh(dir);
  auto again = *fresh.open("app_preferences.json");
  EXPECT_EQ(again->get("theme"), nlohmann::json("dark"));
  EXPECT_EQ(again->keys(), (std::vector<std::string>{"preferences", "theme"}));
  EXPECT_EQ(again->erase("theme"), true);
  EXPECT_EQ(again->erase("theme"), false);
  EXPECT_FALSE(Stores(dir).open("app_preferences.json").value()->has("theme"));
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, AMalformedFileReadsAsEmptyUntilReplaced) {
  fs::create_directories(dir);
  std::ofstream(dir / "broken.json") << "{\"half\": ";
  Stores stores(dir);
  auto store = *stores.open("broken.json");
  EXPECT_TRUE(store->entries().empty());
  ASSERT_TRUE(store->set("k", 1));
  EXPECT_EQ(Stores(dir).open("broken.json").value()->get("k"), nlohmann::json(1));
}

// The copies kept beside `file` as found damaged, by their text.
std::vector<std::string> damaged_copies(const fs::path& file) {
  std::vector<std::string> texts;
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(file.stem().string() + "-damaged-")) continue;
    std::ifstream in(it->path(), std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return texts;
}

// A file that is not one JSON object is kept byte for byte beside itself before the first save
// replaces it, once however often it is found; a sound or missing file makes no copy.
TEST_F(StoreTest, ADamagedFileIsKeptAsFoundBeforeAnySave) {
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"truncated", "{\"status\": {\"completed\": tr"}, {"garbage", "\x00\xff{{{\x00\xff{{{"s}, {"array", "[1, 2, 3]"},
      {"a string", "\"text\""},                       {"empty", ""},                        {"two objects", "{} {}"}};
  for (const auto& [kind, text] : cases) {
    SCOPED_TRACE(kind);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "settings.json";
    for (int start = 0; start < 2; ++start) {
      std::ofstream(file, std::ios::binary) << text;
      auto store = *Stores(dir).open("settings.json");
      EXPECT_TRUE(store->found_damaged());
      EXPECT_TRUE(store->entries().empty());
      EXPECT_EQ(damaged_copies(file), std::vector<std::string>{text}) << "start " << start;
      ASSERT_TRUE(store->set("k", 1));
    }
    EXPECT_EQ(Stores(dir).open("settings.json").value()->get("k"), nlohmann::json(1));
  }
  // A reader whose value does not read keeps the file as it is then.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "settings.json") << R"({"status": [1]})";
  auto store = *Stores(dir).open("settings.json");
  EXPECT_FALSE(store->found_damaged());
  store->keep_damaged("the status does not read");
  EXPECT_TRUE(store->found_damaged());
  EXPECT_EQ(damaged_copies(dir / "settings.json"), std::vector<std::string>{R"({"status": [1]})"});
  // Another damaged text keeps its own copy, even within the same second.
  std::ofstream(dir / "settings.json") << "[]";
  (void)Stores(dir).open("settings.json");
  EXPECT_EQ(damaged_copies(dir / "settings.json").size(), 2u);

  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "sound.json") << R"({"a": 1})";
  EXPECT_FALSE(Stores(dir).open("sound.json").value()->found_damaged());
  EXPECT_FALSE(Stores(dir).open("missing.json").value()->found_damaged());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, OnlyPlainNamesInsideTheFolderAreOpened) {
  Stores stores(dir);
  using namespace std::string_literals;
  for (const std::string& name : {"../escape.json"s, "/etc/passwd.json"s, "sub/../../x.json"s, ""s, "noext"s, "./a.json"s, ".json"s,
                                 "a//b.json"s, "sub/./x.json"s, "victim.txt\0.json"s, "meeting_minutes.sqlite\0.json"s,
                                 "line\nbreak.json"s, "tab\t.json"s, "bell\x7f.json"s, "bad\xff.json"s}) {
    EXPECT_FALSE(stores.open(name).has_value()) << name;
  }
  EXPECT_TRUE(stores.open("nested/analytics.json").has_value());
  EXPECT_FALSE(fs::exists(dir / "victim.txt"));
}

TEST_F(StoreTest, WithoutADataFolderNothingIsWrittenAnywhere) {
  const fs::path here = fs::current_path();
  Stores stores(std::unexpected(std::string("could not determine the home folder (HOME is not set)")));
  auto store = stores.open("app_preferences.json");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "the store app_preferences.json cannot be opened: could not determine the home folder (HOME is not set)");
  EXPECT_FALSE(fs::exists(here / "app_preferences.json"));
}

TEST_F(StoreTest, AWriteThatCannotLandSaysWhy) {
  app_lib::shell::app_notices::Scope notices;  // the store that cannot be written is told once
  fs::create_directories(dir);
  std::ofstream(dir / "blocker") << "a file where a folder should be";
  Stores stores(dir / "blocker");
  auto store = *stores.open("x.json");
  auto saved = store->set("k", 1);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("blocker"), std::string::npos);
  // What could not be saved is not kept either: readers see what the file holds.
  EXPECT_FALSE(store->has("k"));
}

TEST_F(StoreTest, AFailedChangeLeavesTheOldValue) {
  Stores stores(dir);
  auto store = *stores.open("x.json");
  ASSERT_TRUE(store->set("k", 1));
  fs::remove(dir / "x.json");
  fs::create_directories(dir / "x.json");  // the file's place is taken: the next save fails
  ASSERT_FALSE(store->set("k", 2));
  EXPECT_EQ(*store->get("k"), 1);
}

}  // namespace

namespace {

// A file that could not be read when the run opened it (here a folder stands at its name, which
// reads as EISDIR) and reads again later in the run: the run showed the defaults, and what a page
// or the back end saves is that whole record with one change, so no save of this run reaches the
// file. Its settings answer once it reads; the next start saves again.
// A damaged file on a disk too full to keep a copy of it is not saved over: its text stays as
// found until a copy can be kept, then the next change is saved.
TEST_F(StoreTest, ADamagedFileNoCopyOfWhichCanBeKeptTakesNoSave) {
  auto disk = brisel_core::test_support::SmallDisk::make(dir, 64 << 10);
  if (!disk) GTEST_SKIP() << "needs root to mount a small disk";
  const fs::path file = dir / "settings.json";
  const std::string damaged = "{\"status\": \"" + std::string(24 << 10, 'x');
  std::ofstream(file, std::ios::binary) << damaged;
  // Room for a small save, not for a copy of the damaged text.
  std::ofstream(dir / "ballast", std::ios::binary) << std::string(28 << 10, 'b');
  auto store = *Stores(dir).open("settings.json");
  EXPECT_TRUE(store->found_damaged());
  auto refused = store->set("k", 1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("no copy of it as found could be kept"), std::string::npos) << refused.error();
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
  EXPECT_EQ(damaged_copies(file), std::vector<std::string>{});

  fs::remove(dir / "ballast");
  (void)store->set("k", 1);  // the copy is kept now; the change, made from the defaults shown, is asked again
  ASSERT_TRUE(store->set("k", 2));
  EXPECT_EQ(damaged_copies(file), std::vector<std::string>{damaged});
  EXPECT_EQ(Stores(dir).open("settings.json").value()->get("k"), nlohmann::json(2));

  // A pipe at the name holds no text to keep: the save replaces it.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  ASSERT_TRUE(Stores(dir).open("settings.json").value()->set("k", 3));
  EXPECT_EQ(Stores(dir).open("settings.json").value()->get("k"), nlohmann::json(3));
}

TEST_F(StoreTest, AFileThatCouldNotBeReadTakesNoSaveForTheRestOfTheRun) {
  app_lib::shell::app_notices::Scope notices;
  const fs::path file = dir / "recording_preferences.json";
  fs::create_directories(file);
  Stores stores(dir);
  auto store = *stores.open("recording_preferences.json");
  EXPECT_FALSE(store->get("preferences"));
  const nlohmann::json shown = {{"auto_save", true}, {"preferred_mic_device", nullptr}};
  auto refused = store->set("preferences", shown);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("cannot be read"), std::string::npos) << refused.error();

  // The user gives the file back (its owner put right) while the run goes on.
  fs::remove(file);
  const std::string held = R"({"preferences": {"auto_save": false, "preferred_mic_device": "Kept microphone"}})";
  std::ofstream(file) << held;
  nlohmann::json changed = shown;
  changed["file_format"] = "wav";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto again = store->set("preferences", changed);
    ASSERT_FALSE(again) << "attempt " << attempt;
    EXPECT_NE(again.error().find("until Brisel is started again"), std::string::npos) << again.error();
  }
  EXPECT_FALSE(store->clear());
  EXPECT_EQ(store->get("preferences"), nlohmann::json::parse(held)["preferences"]) << "its settings answer once it reads";
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), held);

  // The next start.
  app_lib::shell::app_notices::Scope next_start;
  auto reopened = *Stores(dir).open("recording_preferences.json");
  EXPECT_EQ(reopened->get("preferences"), nlohmann::json::parse(held)["preferences"]);
  EXPECT_TRUE(reopened->set("theme", "dark"));
}

}  // namespace
