// The idle-time check of the open database: it waits while a recording runs, and damage it finds
// is copied aside and told to the user.
#include "database/integrity_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "shell/message_dialog.h"
#include "support/command_harness.h"
#include "support/eventually.h"

namespace app_lib::database::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(IntegrityWatch, DamageFoundWhenIdleIsCopiedAndTold) {
  test_support::CommandHarness h;
  auto manager = h.open_database();
  ASSERT_TRUE(manager);
  {
    auto c = *manager->pool()->acquire();
    ASSERT_TRUE(c->execute_script("CREATE TABLE filler (body TEXT);"
                                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                                  "INSERT INTO filler SELECT hex(randomblob(60)) FROM n;"
                                  "PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  const fs::path file = h.data_dir() / "meeting_minutes.sqlite";
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(file) / 2));
    const std::string junk(1000, '\x5A');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  std::mutex mutex;
  std::vector<std::string> told;
  ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::MessageAnswerer>(shell::MessageAnswerer{[&](const shell::MessageRequest& r) {
    std::lock_guard guard(mutex);
    told.push_back(r.title + "\n" + r.message);
    return r.ok_label;
  }})));

  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  std::atomic<bool> recording{true};
  integrity_watch::start(h.app(), {.clock = clock, .busy = [&] { return recording.load(); }});
  ASSERT_TRUE(clock->await_timers(1));
  // A recording runs at the first look: the check waits ten minutes more.
  clock->advance(5min);
  ASSERT_TRUE(test_support::eventually([&] { return clock->pending_timers() == 1; }));
  recording = false;
  clock->advance(10min);
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard guard(mutex);
    return !told.empty();
  }));
  EXPECT_NE(told[0].find("Your meetings database is damaged"), std::string::npos) << told[0];
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(h.data_dir())) {
    if (!entry.path().filename().string().starts_with("meeting_minutes-damaged-")) continue;
    ++copies;
    EXPECT_NE(told[0].find(entry.path().string()), std::string::npos) << told[0];
    std::ifstream copy(entry.path() / "meeting_minutes.sqlite", std::ios::binary), original(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), std::string(std::istreambuf_iterator<char>(original), {}));
  }
  EXPECT_EQ(copies, 1);
}

}  // namespace
}  // namespace app_lib::database::test
