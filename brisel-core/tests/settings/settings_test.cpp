/*
 * Exercises the key/value settings kept in a database, the reader of a JSON preferences file, and
 * the check for made-up speaker names. A database or file case works in its own scratch folder, so
 * nothing carries over between cases. The key/value test is one ordered story: unset, written,
 * overwritten, set to empty, then read and written on a closed pool, with later steps relying on
 * earlier ones. The other two tests run tables whose case name or input is printed on a failure.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "database/manager.h"
#include "settings/kv.h"
#include "settings/people.h"
#include "settings/store.h"
#include "support/scratch_dir.h"

namespace {
namespace settings_test {

using namespace brisel_core;
using brisel_core::test_support::ScratchDir;

TEST(KeyValueSettings, LastWriteWinsAndEmptyIsAValue) {
  ScratchDir dir;
  auto manager = *database::DatabaseManager::open_in_folder(dir.path());
  auto& pool = *manager->pool();
  EXPECT_EQ(settings::kv::get_setting(pool, "retention_audio"), std::nullopt);

  ASSERT_TRUE(settings::kv::set_setting(pool, "retention_audio", "7d"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the calendar clock moves on, so the second stamp differs
  // Taken after the first write and the sleep, so a stamp left over from the first write would be
  // smaller and fail the comparison below.
  const auto before_second = database::now_utc();
  ASSERT_TRUE(settings::kv::set_setting(pool, "retention_audio", "30d"));
  EXPECT_EQ(settings::kv::get_setting(pool, "retention_audio"), "30d");

  struct Stored { std::int64_t rows; database::DateTimeUtc updated; };
  // The row count shows that the second write replaced the row instead of adding one; the newest
  // stamp shows that it also renewed the time.
  auto stored = (*pool.acquire())->fetch_one<Stored>("SELECT count(*) AS n, max(updated_at) AS at FROM app_settings WHERE key = 'retention_audio'", {},
                                     [](const database::Row& r) -> database::DbResult<Stored> {
                                       return Stored{r.integer("n").value(), r.time("at").value()};
                                     });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rows, 1);
  EXPECT_GE(stored->updated, before_second);

  ASSERT_TRUE(settings::kv::set_setting(pool, "consent.region", ""));
  EXPECT_EQ(settings::kv::get_setting(pool, "consent.region"), "");

  // A closed pool reads as unset and refuses writes with the pool's text.
  manager->cleanup();
  EXPECT_EQ(settings::kv::get_setting(pool, "retention_audio"), std::nullopt);
  EXPECT_EQ(settings::kv::set_setting(pool, "x", "y").error().display(), "attempted to acquire a connection on a closed pool");
}

TEST(PreferenceReader, ReadsTopLevelKeysAndNeverFails) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool remember_voices;
    size_t keys;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, true, 0},
      {"false", R"({"remember_voices":false,"theme":"dark"})", false, 2},
      {"true", R"({"remember_voices":true})", true, 1},
      {"a string is not a boolean", R"({"remember_voices":"false"})", true, 1},
      {"null", R"({"remember_voices":null})", true, 1},
      {"an array", R"([{"remember_voices":false}])", true, 0},
      {"not JSON", R"({"remember_voices": fal)", true, 0},
      {"not UTF-8", "{\"remember_voices\":false,\"t\":\"\xff\"}", true, 0},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    if (c.file) std::ofstream(dir.path() / "app_preferences.json") << *c.file;
    EXPECT_EQ(settings::store::remember_voices(dir.path()), c.remember_voices) << c.name;
    // The key count separates a file that was parsed but holds no usable boolean (1 key) from one
    // rejected as a whole (0 keys), since both give the default of true.
    EXPECT_EQ(settings::store::read_all(dir.path()).size(), c.keys) << c.name;
  }
}

TEST(PlaceholderNames, OnlyMadeUpSpeakerNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Speaker A", true},      {"Speaker 12", true},     {"  Speaker B2 \t", true}, {"\u00a0Speaker C\u3000", true},
      {"Speaker", false},       {"Speaker   ", false},    {"speaker A", false},      {"Speaker a", false},
      {"Speaker A B", false},   {"Speaker \xc3\x84", false}, {"Speaker-A", false},   {"Anna", false},
  };
  // Blanks around the name are ignored, U+00A0 and U+3000 included, but what follows "Speaker "
  // must be one run of ASCII capitals or digits.
  for (const auto& [name, expected] : cases) EXPECT_EQ(settings::people::is_placeholder_name(name), expected) << name;
}

}  // namespace settings_test
}  // namespace
