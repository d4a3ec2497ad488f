#include "shell/runtime.h"
#include "shell/runtime_timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <optional>

#include "database/setup.h"
#include "startup/setup.h"
#include "database/state.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "sync/process_state.h"

namespace {
namespace runtime_test {

using namespace app_lib;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(Runtime, ManyWaitingCommandsStarveNeitherSetUpNorExitNorOtherCommands) {
  const brisel_core::process_state::Scope process_values;  // set-up stores the client version
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> waiting{0};
  test_support::CommandHarness h([&](ipc::CommandTable& t) {
    // Every real command but one, which stands in for downloads, model calls, drains and imports:
    // each call holds its thread until released.
    ipc::CommandTable all;
    ipc::register_all_commands(all);
    for (const auto& entry : all.entries()) {
      if (entry.built && entry.command->name != "api_ask") {
        t.add(ipc::Command{entry.command->name, entry.command->mode, entry.command->area, entry.handler, entry.keys});
      }
    }
    t.add(ipc::command("api_ask", ipc::Mode::Async, ipc::Area::SessionPage, [&] {
      ++waiting;
      gate.wait();
      return 1;
    }));
  });

  constexpr int kWaiting = 100;
  std::vector<std::future<ipc::Reply>> asks;
  for (int i = 0; i < kWaiting; ++i) asks.push_back(std::async(std::launch::async, [&] { return h.call("api_ask", json::object(), 60s); }));
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return waiting >= kWaiting; }, 60s)) << "every ask waiting";

  // With every one of them waiting, the start-up hook (opening a database), other commands, events,
  // timers and the exit clean-up still run at once.
  ASSERT_TRUE(brisel_core::database::DatabaseManager::open_in_folder(h.data_dir()));
  const auto start = std::chrono::steady_clock::now();
  setup::run(h.app());
  ASSERT_NE(h.app().state().get<state::AppState>(), nullptr);
  h.app().emit("still-listening", 1);
  EXPECT_TRUE(h.wait_for_event("still-listening", 5s));
  EXPECT_EQ(h.call("set_language_preference", {{"language", "en"}}, 5s), ipc::Reply(nullptr));
  std::promise<void> fired;
  h.app().runtime().after(10ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  database::setup::cleanup_on_exit(h.app());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  release.set_value();
  for (auto& ask : asks) EXPECT_EQ(ask.get(), ipc::Reply(1));
}

TEST(Runtime, NestedWaitsDoNotDeadlock) {
  shell::Runtime runtime(2);
  constexpr int kOuter = 200;
  std::latch done(kOuter);
  std::atomic<int> inner_ran{0};
  for (int i = 0; i < kOuter; ++i) {
    runtime.spawn_blocking([&] {
      // Work that waits for other blocking work, which waits in turn.
      auto inner = std::make_shared<std::promise<int>>();
      runtime.spawn_blocking([&, inner] { inner->set_value(runtime.block_on([&] { return ++inner_ran; })); });
      inner->get_future().wait();
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(inner_ran, kOuter);
  EXPECT_LE(runtime.blocking_threads(), shell::Runtime::kMaxBlockingThreads);
}

// Holds `count` blocking threads busy until released.
class BusyBlockingThreads {
 public:
  BusyBlockingThreads(shell::Runtime& runtime, int count) : started_(count), gate_(release_.get_future().share()) {
    for (int i = 0; i < count; ++i) {
      runtime.spawn_blocking([this, gate = gate_] {
        started_.count_down();
        gate.wait();
      });
    }
    started_.wait();
  }
  void release() { release_.set_value(); }

 private:
  std::latch started_;
  std::promise<void> release_;
  std::shared_future<void> gate_;
};

TEST(Runtime, IdleBlockingThreadsGoAway) {
  shell::Runtime runtime(1, 50ms);
  BusyBlockingThreads busy(runtime, 8);
  EXPECT_GE(runtime.blocking_threads(), 8u);
  busy.release();
  EXPECT_TRUE(app_lib::test_support::eventually([&] { return runtime.blocking_threads() == 0; })) << runtime.blocking_threads() << " blocking threads left";
}

// Work one item at a time goes to the thread that went idle last, so the threads a burst started
// still go once it is over, however steadily the trickle after it comes.
TEST(Runtime, IdleBlockingThreadsGoAwayWhileWorkTricklesIn) {
  shell::Runtime runtime(1, 100ms);
  BusyBlockingThreads busy(runtime, 8);
  busy.release();
  // One item every 10 ms: handed out in turn, each of the eight would get one every 80 ms, never
  // idle for the 100 ms that ends it.
  const bool gone = app_lib::test_support::eventually(
      [&] {
        if (runtime.blocking_threads() <= 1) return true;
        std::promise<void> ran;
        runtime.spawn_blocking([&] { ran.set_value(); });
        ran.get_future().wait();
        return false;
      },
      10s, 10ms);
  EXPECT_TRUE(gone) << runtime.blocking_threads() << " blocking threads left";
}

TEST(Runtime, AStrandRunsItsWorkInOrderOneAtATime) {
  shell::Runtime runtime(2);
  auto strand = runtime.make_strand();
  std::vector<int> seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> finished;
  for (int i = 0; i < 500; ++i) {
    strand->post([&, i] {
      if (++running > 1) overlapped = true;
      seen.push_back(i);
      --running;
      if (i == 499) finished.set_value();
    });
  }
  finished.get_future().wait();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i);
}

// The shared clock's timers on the run time: they fire on the task pool, a cancel before the time
// lets go of the task, and a cancel while the task runs returns once it has ended.
TEST(Runtime, TheClocksTimersRunOnTheRunTimeAndCancelAsTheClockPromises) {
  shell::Runtime runtime(2);
  auto timers = shell::runtime_timer_service(runtime);

  std::promise<std::string> fired_on;
  timers->after(5ms, [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    fired_on.set_value(name);
  });
  auto fired = fired_on.get_future();
  ASSERT_EQ(fired.wait_for(10s), std::future_status::ready);
  EXPECT_NE(fired.get(), "brisel-timers") << "the task runs on the task pool, not the timer thread";

  // Cancelled before its time: never runs, and what it held is let go at once.
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> ran{false};
  auto later = timers->after(1h, [&ran, held = std::move(held)] { ran = true; });
  EXPECT_TRUE(later->cancel());
  EXPECT_FALSE(later->cancel());
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);

  // Cancelled while it runs: the cancel waits for it.
  std::promise<void> inside;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  auto running = timers->after(1ms, [&] {
    inside.set_value();
    release.get_future().wait();
    finished = true;
  });
  inside.get_future().wait();
  auto cancelled = std::async(std::launch::async, [&] { return running->cancel(); });
  EXPECT_EQ(cancelled.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_FALSE(cancelled.get());
  EXPECT_TRUE(finished);
}

// The end of a run time cancels every timer still waiting, its own and the shared clock's it took,
// and lets go of what their tasks hold at once; a timer asked for after the end never runs.
TEST(Runtime, ItsEndCancelsTheTimersStillWaiting) {
  auto runtime = std::make_unique<shell::Runtime>(2);
  std::atomic<int> ran{0};
  auto own = std::make_shared<int>(1);
  auto clocks = std::make_shared<int>(2);
  const std::weak_ptr<int> own_watch = own, clocks_watch = clocks;
  runtime->after(1h, [&ran, held = std::move(own)] { ++ran; });
  {
    auto installed = shell::install_runtime_timers(*runtime);
    brisel_core::sync::system_clock()->after(1h, [&ran, held = std::move(clocks)] { ++ran; });
  }
  // Handed back: the timer it took stays on the run time.
  EXPECT_FALSE(own_watch.expired());
  EXPECT_FALSE(clocks_watch.expired());

  runtime->shutdown();
  EXPECT_TRUE(own_watch.expired()) << "the run time's own timer still holds its task";
  EXPECT_TRUE(clocks_watch.expired()) << "the shared clock's timer still holds its task";

  auto late = std::make_shared<int>(3);
  const std::weak_ptr<int> late_watch = late;
  runtime->after(1ms, [&ran, held = std::move(late)] { ++ran; });
  EXPECT_TRUE(late_watch.expired());
  runtime.reset();
  EXPECT_EQ(ran, 0);
}

// Work that reaches an app through its link runs with the app while it lives; the app's end waits
// for such work that runs, and work asked for after the end is let go unrun.
TEST(AppLink, WorkRunsWhileTheAppLivesAndIsLetGoOnceItHasEnded) {
  shell::Runtime runtime(2);
  std::optional<shell::AppHandle> app;
  app.emplace(runtime, shell::AppPaths{});
  const shell::AppLink link = app->link();

  std::promise<shell::AppHandle*> ran_with;
  ASSERT_TRUE(link.spawn_blocking([&](shell::AppHandle& a) { ran_with.set_value(&a); }));
  EXPECT_EQ(ran_with.get_future().get(), &*app);

  std::promise<void> inside;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(link.spawn_blocking([&](shell::AppHandle&) {
    inside.set_value();
    release.get_future().wait();
    finished = true;
  }));
  inside.get_future().wait();
  auto ended = std::async(std::launch::async, [&] { app.reset(); });
  EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout) << "the app ended under work that uses it";
  release.set_value();
  ended.get();
  EXPECT_TRUE(finished);

  EXPECT_FALSE(link.alive());
  auto held = std::make_shared<int>(1);
  const std::weak_ptr<int> watch = held;
  EXPECT_FALSE(link.spawn_blocking([held = std::move(held)](shell::AppHandle&) { ADD_FAILURE() << "ran after the app ended"; }));
  EXPECT_TRUE(watch.expired());
}

}  // namespace runtime_test
}  // namespace
