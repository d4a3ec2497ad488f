#include "sync/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using brisel_core::sync::CancelToken;
using brisel_core::sync::ManualClock;
using brisel_core::sync::RealClock;

TEST(ManualClock, AdvanceWakesOnlyTheSleepsItPasses) {
  ManualClock clock;
  auto start = clock.now();
  auto short_sleep = std::async(std::launch::async, [&] { return clock.sleep_until(start + 10s); });
  auto long_sleep = std::async(std::launch::async, [&] { return clock.sleep_for(60s); });
  ASSERT_TRUE(clock.await_waiters(2));

  clock.advance(9s);
  EXPECT_EQ(short_sleep.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_TRUE(short_sleep.get());
  EXPECT_EQ(long_sleep.wait_for(20ms), std::future_status::timeout);
  clock.advance(50s);
  EXPECT_TRUE(long_sleep.get());
  EXPECT_EQ(clock.now() - start, 60s);
}

TEST(ManualClock, CancelEndsASleepEarlyAndAnEarlierCancelAtOnce) {
  ManualClock clock;
  CancelToken token;
  auto sleep = std::async(std::launch::async, [&] { return clock.sleep_for(1h, &token); });
  ASSERT_TRUE(clock.await_waiters(1));
  token.cancel();
  EXPECT_FALSE(sleep.get());
  EXPECT_FALSE(clock.sleep_for(1h, &token));
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(ManualClock, ConditionWaitEndsOnNotifyOrOnTheClocksDeadline) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;

  auto by_notify = std::async(std::launch::async, [&] {
    std::unique_lock lock(m);
    return clock.wait_for(lock, cv, 30s, [&] { return ready; });
  });
  ASSERT_TRUE(clock.await_waiters(1));
  {
    std::lock_guard g(m);
    ready = true;
  }
  cv.notify_all();
  EXPECT_TRUE(by_notify.get());

  ready = false;
  auto by_time = std::async(std::launch::async, [&] {
    std::unique_lock lock(m);
    return clock.wait_for(lock, cv, 30s, [&] { return ready; });
  });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(29s);
  EXPECT_EQ(by_time.wait_for(30ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_FALSE(by_time.get());
}

// Many waiters and many advances at once: no wake is lost and nothing deadlocks.
TEST(ManualClock, ConcurrentWaitersNeverMissAnAdvance) {
  ManualClock clock;
  std::vector<std::future<bool>> sleeps;
  for (int i = 1; i <= 64; ++i) sleeps.push_back(std::async(std::launch::async, [&clock, i] { return clock.sleep_for(std::chrono::seconds(i)); }));
  std::thread advancer([&] {
    for (int i = 0; i < 64; ++i) clock.advance(1s);
  });
  advancer.join();
  // Sleeps that registered after the last advance still need time: give it once they all wait.
  for (int round = 0; round < 100; ++round) {
    bool all = true;
    for (auto& s : sleeps) all = all && s.wait_for(1ms) == std::future_status::ready;
    if (all) break;
    clock.advance(64s);
  }
  for (auto& s : sleeps) EXPECT_TRUE(s.get());
}

TEST(ManualClock, TimersRunInOrderAtTheirOwnTimeAndCanBeCancelled) {
  ManualClock clock;
  std::vector<std::pair<int, std::chrono::seconds>> fired;
  auto start = clock.now();
  auto at = [&](int tag) { return [&, tag] { fired.emplace_back(tag, std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start)); }; };
  clock.after(30s, at(3));
  clock.after(10s, [&] {
    at(1)();
    // A timer scheduled by a timer inside the same advance runs in it, at its own time.
    clock.after(5s, at(2));
  });
  auto cancelled = clock.after(20s, at(99));
  EXPECT_TRUE(cancelled->cancel());
  EXPECT_FALSE(cancelled->cancel());
  EXPECT_EQ(clock.pending_timers(), 2u);

  clock.advance(29s);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, std::chrono::seconds(10)));
  EXPECT_EQ(fired[1], std::make_pair(2, std::chrono::seconds(15)));
  clock.advance(1s);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[2], std::make_pair(3, std::chrono::seconds(30)));
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(ManualClock, WallTimeMovesWithAdvanceAndCanBeSet) {
  ManualClock clock;
  auto wall = clock.wall_now();
  EXPECT_EQ(wall, ManualClock::default_wall_start());
  clock.advance(90s);
  EXPECT_EQ(clock.wall_now() - wall, 90s);
  auto steady = clock.now();
  clock.set_wall(wall - 1h);
  EXPECT_EQ(clock.wall_now(), wall - 1h);
  EXPECT_EQ(clock.now(), steady);
}

TEST(RealClock, SleepsTimersAndCancels) {
  RealClock clock;
  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_FALSE(clock.sleep_for(1h, &token));
  canceller.join();
  EXPECT_TRUE(clock.sleep_for(1ms));

  std::promise<void> fired;
  clock.after(5ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);

  std::atomic<bool> never{false};
  auto timer = clock.after(1h, [&] { never = true; });
  EXPECT_TRUE(timer->cancel());
  EXPECT_FALSE(never);
}

// The application's run time can take over the real clock's timers.
TEST(RealClock, RunsTimersOnAnInstalledService) {
  struct Inline final : brisel_core::sync::TimerService {
    int calls = 0;
    std::shared_ptr<brisel_core::sync::Timer> after(brisel_core::sync::Duration, std::function<void()> task) override {
      ++calls;
      task();
      return nullptr;
    }
  };
  auto service = std::make_shared<Inline>();
  RealClock clock;
  clock.set_timer_service(service);
  bool ran = false;
  clock.after(1h, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(service->calls, 1);
}
