/*
 * Opens a database in a scratch folder through the program's start-up call, closes it through the
 * exit cleanup, and checks what the user and the log are told. Start-up has three outcomes here:
 * success with an AppState registered, success with none when there is no database yet, and an
 * error with none. Tests that read the log swap in a process-wide sink and take it off before they
 * compare. The last test goes past the start-up call and checks how summary attempts left running
 * by an earlier run are settled.
 */
#include "database/setup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "database/connection.h"
#include "database/startup_problem.h"
#include "log/log.h"
#include "database/state.h"
#include "platform/instance_lock.h"

namespace {
namespace setup_test {

using namespace app_lib;
namespace fs = std::filesystem;

// Gives a test an app whose data, cache, config and resource folders are one scratch path. The
// path does not exist when the test begins, which is what makes a first launch; a test that needs
// files makes the folder itself or lets the database manager do it.
class DatabaseStartUp : public ::testing::Test {
 protected:
  DatabaseStartUp() : app(runtime, paths()) {}
  shell::AppPaths paths() {
    // The process id keeps test runs side by side apart, and the test name keeps tests within one
    // process apart.
    folder = fs::temp_directory_path() / ("brisel-setup-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    return shell::AppPaths{.data = folder, .cache = folder, .config = folder, .resources = folder};
  }
  ~DatabaseStartUp() override { fs::remove_all(folder); }

  // Must stay declared before app: building app calls paths(), which assigns this member. Declared
  // later, it would be assigned before it was constructed.
  fs::path folder;
  shell::Runtime runtime{2};
  shell::AppHandle app;
};

TEST_F(DatabaseStartUp, FirstLaunchOpensNothingAndTellsThePagesLater) {
  // A promise takes one value, so a second event would make set_value throw.
  std::promise<std::chrono::steady_clock::time_point> told;
  // Listening starts before the start-up call, so the event cannot slip by unheard.
  app.events().listen("first-launch-detected", [&](const nlohmann::json& payload) {
    EXPECT_TRUE(payload.is_null());
    told.set_value(std::chrono::steady_clock::now());
  });
  // Taken before the call, so the half second checked below covers the call and the wait together.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(database::setup::initialize_database_on_startup(app));
  EXPECT_EQ(app.state().get<state::AppState>(), nullptr);
  EXPECT_FALSE(fs::exists(folder)) << "nothing is created on a first launch";
  auto future = told.get_future();
  // The five seconds only keep a lost event from hanging the test.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_GE(future.get() - start, std::chrono::milliseconds(500));
}

TEST_F(DatabaseStartUp, AnExistingDatabaseIsOpenedAndRegistered) {
  // The manager is dropped at once. What matters is the migrated file it leaves in the folder,
  // which start-up then finds.
  ASSERT_TRUE(brisel_core::database::DatabaseManager::open_in_folder(folder));
  ASSERT_TRUE(database::setup::initialize_database_on_startup(app));
  auto state = app.state().get<state::AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->pool()->acquire());

  std::vector<std::string> lines;
  brisel_core::log::init("info");
  brisel_core::log::set_sink([&](brisel_core::log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  database::setup::cleanup_on_exit(app);
  // The sink writes to a local vector, so it must be gone before the test returns.
  brisel_core::log::set_sink(nullptr);
  // The whole list is compared, so order counts: the checkpoint has to come before the pool
  // closes. The opening line is expected twice.
  EXPECT_EQ(lines, (std::vector<std::string>{"Starting database cleanup...", "Starting database cleanup...",
                                             "WAL checkpoint completed successfully", "Database connection pool closed",
                                             "Database cleanup completed successfully", "Cleaning up sidecar..."}));
  // The state held here outlives the cleanup, which shows that later users of the pool get an
  // error and not a fresh connection.
  EXPECT_EQ(state->pool()->acquire().error().display(), "attempted to acquire a connection on a closed pool");
}

TEST_F(DatabaseStartUp, ADatabaseThatCannotBeOpenedStopsStartUpWithItsCause) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  // SQLite's own codes tell the cases apart: 26 for a file without its header, 14 for a path it
  // cannot open as a file.
  const std::vector<Case> cases = {
      {"not SQLite", [&] { std::ofstream(folder / "meeting_minutes.sqlite") << std::string(2048, 'z'); },
       "Failed to initialize database manager: error returned from database: (code: 26) file is not a database"},
      {"a folder", [&] { fs::create_directories(folder / "meeting_minutes.sqlite"); },
       "Failed to initialize database manager: error returned from database: (code: 14) unable to open database file"},
  };
  for (const auto& c : cases) {
    // Both cases use the same path, so the folder is emptied between them; the second could not
    // make its directory where the first left a file.
    fs::remove_all(folder);
    fs::create_directories(folder);
    c.make();
    auto opened = database::setup::initialize_database_on_startup(app);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
    EXPECT_EQ(app.state().get<state::AppState>(), nullptr) << c.name;
  }

  // The cause held in the path, "no home", does not reach the caller, who gets one fixed text.
  shell::AppHandle homeless(runtime, shell::AppPaths{.data = std::unexpected(std::string("no home"))});
  EXPECT_EQ(database::setup::initialize_database_on_startup(homeless).error(), "failed to get app data dir");
}

// Another copy of the program has the library open when a copy started without the data folder's
// lock finds it damaged: that copy keeps a copy of the files and leaves them as they are, so what
// the other copy saves afterwards is in the file every later start opens. A copy that holds the
// lock repairs it.
TEST_F(DatabaseStartUp, ADamagedLibraryIsRepairedOnlyByACopyThatHoldsTheLock) {
  using namespace brisel_core::database;
  // Stays open through the damage and the refused start, playing the other running program.
  auto other_copy = *DatabaseManager::open_in_folder(folder);
  auto rows = [](Connection& c) { return c.fetch_one<std::int64_t>("SELECT count(*) AS n FROM kept", {}, [](const Row& r) { return r.integer("n"); }); };
  std::int64_t page = 0;
  {
    auto c = *other_copy->pool()->acquire();
    // The truncating checkpoint moves the log's pages into the main file. A sound page left in the
    // log would be read in place of the damaged one.
    ASSERT_TRUE(c->execute_script("CREATE TABLE kept (n INTEGER); INSERT INTO kept VALUES (1); PRAGMA wal_checkpoint(TRUNCATE)"));
    page = c->fetch_one<std::int64_t>("SELECT rootpage AS n FROM sqlite_master WHERE name = 'sqlite_autoindex__brisel_migrations_1'", {},
                                      [](const Row& r) { return r.integer("n"); }).value();
  }
  const fs::path file = folder / "meeting_minutes.sqlite";
  {
    // The disk gives way under the migration ledger's index, which the running copy no longer reads.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, so page 5 would start at byte 16384, which is (5 - 1) * 4096.
    // The junk fills exactly that page, so the rows of kept stay readable.
    f.seekp((page - 1) * 4096);
    const std::string junk(4096, '\x5A');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  struct stat before {};
  // Only the inode is compared later. A repair that renamed a rebuilt file into place would change
  // it, and the other copy would go on writing to a file no longer in the folder.
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  {
    // Lasts to the end of this block, so the start at the end of the test is not under it.
    platform::instance_lock::WithoutLockScope without_lock;
    auto opened = database::setup::initialize_database_on_startup(app);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("malformed"), std::string::npos) << opened.error();
    auto notice = database::startup_problem::take(app);
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->headline.find("Brisel has not repaired it, since another copy of Brisel may be using it"), std::string::npos)
        << notice->headline;
    EXPECT_EQ(app.state().get<state::AppState>(), nullptr);
  }
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the database file was put in place under the copy using it";
  {
    auto c = *other_copy->pool()->acquire();
    ASSERT_TRUE(c->execute_script("INSERT INTO kept VALUES (2)"));
  }
  // Closing the other copy brings its log into the main file, so the row just added can be counted
  // there.
  other_copy->cleanup();
  {
    // Opened as a bare connection, since going through the manager would bring in the start-up
    // checks that this file fails.
    auto read = Connection::open(file.string(), OpenOptions{.read_only = true});
    ASSERT_TRUE(read);
    EXPECT_EQ(rows(**read).value(), 2) << "what the other copy saved after the look is in the file";
  }
  // The same damage, now met with the lock: start-up succeeds, and both rows, the one from before
  // the damage and the one from after, survive the repair.
  ASSERT_TRUE(database::setup::initialize_database_on_startup(app));
  auto state = app.state().get<state::AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(rows(**state->pool()->acquire()).value(), 2);
  database::setup::cleanup_on_exit(app);
}

// Without a registered state there is nothing to checkpoint or close, yet the sidecar step still
// runs.
TEST_F(DatabaseStartUp, CleanupOnAFirstLaunchOnlyWarns) {
  std::vector<std::string> lines;
  brisel_core::log::init("info");
  brisel_core::log::set_sink([&](brisel_core::log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  database::setup::cleanup_on_exit(app);
  brisel_core::log::set_sink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"AppState not available for database cleanup (likely first launch)", "Cleaning up sidecar..."}));
}

}  // namespace setup_test
}  // namespace

#include "database/repositories/summary.h"
#include "startup/setup.h"

namespace {
namespace setup_test {

// Listing and marking have different reach. The attempts begun 1 and 72 hours ago are both marked
// failed, but only the first is recent enough to be listed.
TEST_F(DatabaseStartUp, InterruptedOutcomesAreListedForTheLastDayAndAllMarkedFailed) {
  using namespace brisel_core::database;
  auto manager = *DatabaseManager::open_in_folder(folder);
  auto& pool = *manager->pool();
  const auto now = now_utc();
  {
    auto c = *pool.acquire();
    for (const char* id : {"meeting-recent", "meeting-old", "meeting-done"}) {
      ASSERT_TRUE(c->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, 't', ?, ?)", {id, now, now}));
    }
  }
  using repositories::summary::SummaryProcessesRepository;
  ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(pool, "meeting-recent", now - std::chrono::hours(1)));
  ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(pool, "meeting-old", now - std::chrono::hours(72)));
  ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(pool, "meeting-done", now - std::chrono::hours(2)));
  // Begun two hours ago, so its age would let it be listed; it stays out because it already has an
  // outcome.
  ASSERT_TRUE(SummaryProcessesRepository::update_process_failed(pool, "meeting-done", now - std::chrono::hours(2), "x"));

  std::vector<std::string> lines;
  brisel_core::log::init("info");
  brisel_core::log::set_sink([&](brisel_core::log::Level, std::string_view target, std::string_view m) {
    // Other parts of the program log to the same sink, so only this target's lines are kept.
    if (target == "app_lib") lines.emplace_back(m);
  });
  const auto noted = setup::reconcile_interrupted_outcomes(pool);
  // The first call left nothing unfinished, so this one returns an empty list and logs nothing,
  // which is why a single line is expected below.
  const auto again = setup::reconcile_interrupted_outcomes(pool);
  brisel_core::log::set_sink(nullptr);

  EXPECT_EQ(noted, (std::vector<std::string>{"meeting-recent"}));
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(lines, (std::vector<std::string>{"Marked 2 interrupted summary attempt(s) as failed on startup"}));
  // The attempt that was too old to list still has to carry the interrupted error.
  auto old = SummaryProcessesRepository::get_summary_data(pool, "meeting-old").value();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, "failed");
  EXPECT_EQ(old->error, std::string(repositories::summary::kInterruptedError));
}

}  // namespace setup_test
}  // namespace
