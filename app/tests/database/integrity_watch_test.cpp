// The idle-time check of the open database: it waits while a recording runs, and damage it finds
// is copied aside and told to the user.
#include "database/integrity_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "support/answering_desktop.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/files.h"

namespace app_lib::database::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An open database with damage in the middle of its file, and the messages the user is shown.
struct DamagedDatabase {
  DamagedDatabase() {
    manager = h.open_database();
    EXPECT_TRUE(manager);
    auto c = *manager->pool()->acquire();
    EXPECT_TRUE(c->execute_script("CREATE TABLE filler (body TEXT);"
                                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                                  "INSERT INTO filler SELECT hex(randomblob(60)) FROM n;"
                                  "PRAGMA wal_checkpoint(TRUNCATE)"));
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(file) / 2));
    const std::string junk(1000, '\x5A');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    f.close();
    auto desktop = std::make_shared<test_support::AnsweringDesktop>();
    desktop->answer = [this](const shell::MessageRequest& r) {
      std::lock_guard guard(mutex);
      told.push_back(r.title + "\n" + r.message);
      return r.ok_label;
    };
    h.app().set_desktop(desktop);
  }

  std::size_t told_count() {
    std::lock_guard guard(mutex);
    return told.size();
  }

  std::vector<fs::path> copies() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(h.data_dir())) {
      if (entry.path().filename().string().starts_with("meeting_minutes-damaged-")) found.push_back(entry.path());
    }
    return found;
  }

  test_support::CommandHarness h;
  std::shared_ptr<brisel_core::database::DatabaseManager> manager;
  const fs::path file = h.data_dir() / "meeting_minutes.sqlite";
  std::mutex mutex;
  std::vector<std::string> told;
};

TEST(IntegrityWatch, DamageFoundWhenIdleIsCopiedAndTold) {
  DamagedDatabase d;
  auto& h = d.h;
  const fs::path& file = d.file;
  auto& told = d.told;
  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  std::atomic<bool> recording{true};
  integrity_watch::start(h.app(), {.clock = clock, .busy = [&] { return recording.load(); }});
  ASSERT_TRUE(clock->await_timers(1));
  // A recording runs at the first look: the check waits ten minutes more.
  clock->advance(5min);
  ASSERT_TRUE(test_support::eventually([&] { return clock->pending_timers() == 1; }));
  recording = false;
  clock->advance(10min);
  ASSERT_TRUE(test_support::eventually([&] { return d.told_count() == 1; }));
  EXPECT_NE(told[0].find("Your meetings database is damaged"), std::string::npos) << told[0];
  const auto copies = d.copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(told[0].find(copies[0].string()), std::string::npos) << told[0];
  EXPECT_EQ(brisel_core::test_support::read_file(copies[0] / "meeting_minutes.sqlite"), brisel_core::test_support::read_file(file));

  // The next look (the next start) finds the same damage: it names the copy it has.
  integrity_watch::start(h.app(), {.clock = clock, .busy = [] { return false; }});
  ASSERT_TRUE(clock->await_timers(1));
  clock->advance(5min);
  ASSERT_TRUE(test_support::eventually([&] { return d.told_count() == 2; }));
  EXPECT_EQ(d.copies(), copies);
  EXPECT_NE(told[1].find(copies[0].string()), std::string::npos) << told[1];
}

// A check that could not run (here the file is not where it looks) looks again later in the run.
TEST(IntegrityWatch, ACheckThatCouldNotRunLooksAgain) {
  DamagedDatabase d;
  const fs::path aside = d.file.string() + ".aside";
  fs::rename(d.file, aside);
  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  integrity_watch::start(d.h.app(), {.clock = clock, .busy = [] { return false; }});
  ASSERT_TRUE(clock->await_timers(1));
  clock->advance(5min);
  ASSERT_TRUE(test_support::eventually([&] { return clock->pending_timers() == 1; }));
  EXPECT_EQ(d.told_count(), 0u);
  fs::rename(aside, d.file);
  clock->advance(10min);
  ASSERT_TRUE(test_support::eventually([&] { return d.told_count() == 1; }));
  EXPECT_EQ(d.copies().size(), 1u);
}

// The look waits on a clock the app does not own: one that falls due after the app has ended runs
// nothing, though the run time it would run on goes on.
TEST(IntegrityWatch, ALookThatFallsDueAfterTheAppEndedRunsNothing) {
  test_support::CommandHarness h;
  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  std::atomic<int> looks{0};
  {
    shell::AppHandle app(h.runtime(), shell::AppPaths{.data = h.data_dir()});
    integrity_watch::start(app, {.clock = clock, .busy = [&] {
                                   ++looks;
                                   return true;
                                 }});
    ASSERT_TRUE(clock->await_timers(1));
  }
  clock->advance(5min);
  EXPECT_FALSE(test_support::eventually([&] { return looks > 0; }, 1s)) << "the look ran with its app gone";
  EXPECT_EQ(clock->pending_timers(), 0u);
}

}  // namespace
}  // namespace app_lib::database::test
