#include "sync/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using brisel_core::sync::CancelToken;
using brisel_core::sync::ManualClock;
using brisel_core::sync::RealClock;

TEST(ManualClock, AdvanceWakesOnlyTheSleepsItPasses) {
  ManualClock clock;
  auto start = clock.now();
  // Deadlines lie 10 s and 60 s after the start, so the steps below reach 9, 10 and 60 s and end
  // the sleeps one at a time.
  auto short_sleep = std::async(std::launch::async, [&] { return clock.sleep_until(start + 10s); });
  auto long_sleep = std::async(std::launch::async, [&] { return clock.sleep_for(60s); });
  ASSERT_TRUE(clock.await_waiters(2));

  clock.advance(9s);
  // A timeout here means the sleep is still blocked one second short of its deadline.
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
  // The token stays cancelled, so this sleep returns false on the test's own thread; nobody is
  // left to advance the clock for it.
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
    // The flag changes under the mutex the waiter holds while checking it. Otherwise the notify
    // could fall between that check and the block, and be lost.
    std::lock_guard g(m);
    ready = true;
  }
  cv.notify_all();
  EXPECT_TRUE(by_notify.get());

  // No lock is needed: get() has returned, so the first waiter no longer reads the flag.
  ready = false;
  auto by_time = std::async(std::launch::async, [&] {
    std::unique_lock lock(m);
    return clock.wait_for(lock, cv, 30s, [&] { return ready; });
  });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(29s);
  EXPECT_EQ(by_time.wait_for(30ms), std::future_status::timeout);
  clock.advance(1s);
  // At the deadline the result is the predicate's value, still false.
  EXPECT_FALSE(by_time.get());
}

// Many waiters and many advances at once: no wake is lost and nothing deadlocks.
TEST(ManualClock, ConcurrentWaitersNeverMissAnAdvance) {
  ManualClock clock;
  std::vector<std::future<bool>> sleeps;
  // Takes i by value, since the loop changes it while the threads start; the sleeps last 1 to 64
  // s.
  for (int i = 1; i <= 64; ++i) sleeps.push_back(std::async(std::launch::async, [&clock, i] { return clock.sleep_for(std::chrono::seconds(i)); }));
  std::thread advancer([&] {
    // The 64 steps add up to 64 s, just enough for the longest sleep if it registered before the
    // first step.
    for (int i = 0; i < 64; ++i) clock.advance(1s);
  });
  advancer.join();
  // Sleeps whose threads started only after the last advance (a loaded machine starts 64 threads
  // slowly) still need time: give it until each has ended.
  for (auto& s : sleeps) {
    while (s.wait_for(1ms) != std::future_status::ready) clock.advance(64s);
    EXPECT_TRUE(s.get());
  }
}

TEST(ManualClock, TimersRunInOrderAtTheirOwnTimeAndCanBeCancelled) {
  ManualClock clock;
  std::vector<std::pair<int, std::chrono::seconds>> fired;
  auto start = clock.now();
  // Makes a callback that records its tag and the clock's time when it fires. The tag is copied
  // because the parameter is gone by then.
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
  // Only the 10 s and 30 s timers count; the one due at 15 s is not scheduled until the first
  // fires.
  EXPECT_EQ(clock.pending_timers(), 2u);

  // One jump passes two timers, yet they record 10 and 15 rather than 29: the clock shows each
  // timer's due time while it runs.
  clock.advance(29s);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, std::chrono::seconds(10)));
  EXPECT_EQ(fired[1], std::make_pair(2, std::chrono::seconds(15)));
  clock.advance(1s);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[2], std::make_pair(3, std::chrono::seconds(30)));
  EXPECT_EQ(clock.pending_timers(), 0u);
}

// A chain of steps that keeps the clock it waits on, left waiting at a case's end, holds itself
// and the clock for good unless its timer is let go of.
TEST(ManualClock, TimersLetGoOfEndUnrunAndFreeWhatTheyHold) {
  auto clock = std::make_shared<ManualClock>();
  auto other = std::make_shared<ManualClock>();
  bool ran = false;
  clock->after(1s, [clock, &ran] { ran = true; });
  other->after(1s, [&ran] { ran = true; });
  std::weak_ptr<ManualClock> held = clock;
  clock.reset();
  ASSERT_FALSE(held.expired()) << "the timer's task keeps its clock";

  ManualClock::let_go_of_pending_timers();
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(other->pending_timers(), 0u);
  other->advance(2s);
  EXPECT_FALSE(ran);
  // A clock goes on as before: a timer set after the let-go runs.
  other->after(1s, [&ran] { ran = true; });
  other->advance(1s);
  EXPECT_TRUE(ran);
}

TEST(ManualClock, WallTimeMovesWithAdvanceAndCanBeSet) {
  ManualClock clock;
  auto wall = clock.wall_now();
  EXPECT_EQ(wall, ManualClock::default_wall_start());
  clock.advance(90s);
  EXPECT_EQ(clock.wall_now() - wall, 90s);
  auto steady = clock.now();
  // Setting the wall time back leaves now() alone, so deadlines measured on it do not shift.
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
  // Only the cancel after 20 ms can end this sleep within the test's time, hence false.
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
  // Runs the task inside after() and ignores the duration, so a one-hour timer has fired by the
  // time the call returns.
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

// A timer running on the advancing thread: a cancel from elsewhere returns only once it has
// ended, so the canceller may free what the task uses.
TEST(ManualClock, ACancelWaitsForATimerThatIsRunning) {
  ManualClock clock;
  std::promise<void> inside;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  // The two promises pin the task midway: inside tells the test it has started, and release keeps
  // it from ending until the cancel has been seen to block.
  auto timer = clock.after(1s, [&] {
    inside.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::thread advancer([&] { clock.advance(1s); });
  inside.get_future().wait();
  auto cancelled = std::async(std::launch::async, [&] { return timer->cancel(); });
  EXPECT_EQ(cancelled.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  // False because the task had already begun; finished is then true, since the cancel returned
  // only after the task ended.
  EXPECT_FALSE(cancelled.get());
  EXPECT_TRUE(finished);
  advancer.join();

  // A task may cancel its own timer without waiting for itself.
  std::shared_ptr<brisel_core::sync::Timer> self;
  // Captures self by reference because it is assigned only after the lambda is made; the advance
  // that runs the task comes later still.
  self = clock.after(1s, [&] { EXPECT_FALSE(self->cancel()); });
  clock.advance(1s);
}

// After an advance, a wait it has passed no longer counts; the subject's next wait does, and a
// wake by something other than time shows as one more wait begun.
TEST(ManualClock, WaitersCountOnlyWaitsStillAheadAndNewWaitsShowAsBegun) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool poke = false;
  std::promise<void> go_on;
  auto subject = std::async(std::launch::async, [&] {
    clock.sleep_for(2s);
    go_on.get_future().wait();  // busy elsewhere, not on the clock
    std::unique_lock lock(m);
    clock.wait_for(lock, cv, 5s, [&] { return poke; });
  });
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_EQ(clock.next_deadline(), clock.now() + 2s);
  // Read before the advance, so that the subject's second wait is certain to be the one counted as
  // begun + 1.
  const auto begun = clock.waits_begun();
  clock.advance(2s);
  EXPECT_EQ(clock.waiters(), 0u) << "the passed sleep no longer counts, even before its thread wakes";
  EXPECT_EQ(clock.next_deadline(), std::nullopt);
  go_on.set_value();
  ASSERT_TRUE(clock.await_waits_begun(begun + 1));
  // The second wait starts at 2 s, so its deadline is 7 s after the clock's start.
  EXPECT_EQ(clock.next_deadline(), clock.now() + 5s);
  {
    std::lock_guard g(m);
    poke = true;
  }
  cv.notify_all();
  subject.get();
}

TEST(ManualClock, AWaitForAFutureEndsWhenItIsReadyOrWhenTheClockPassesItsDeadline) {
  ManualClock clock;
  std::promise<int> answer;
  auto future = answer.get_future();
  // Probes the future for at most the given time. The clock sees only this callable, so it needs
  // to know nothing of the future's type.
  auto ready = [&](brisel_core::sync::Duration d) { return future.wait_for(d) == std::future_status::ready; };
  auto waiting = std::async(std::launch::async, [&] { return clock.wait_for_ready(30s, ready); });
  ASSERT_TRUE(clock.await_waiters(1));
  // The clock stands still here, so readiness alone ends the wait.
  answer.set_value(1);
  EXPECT_TRUE(waiting.get());

  std::promise<int> never;
  auto silent = never.get_future();
  auto timed_out = std::async(std::launch::async, [&] {
    return clock.wait_for_ready(30s, [&](brisel_core::sync::Duration d) { return silent.wait_for(d) == std::future_status::ready; });
  });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(29s);
  EXPECT_EQ(timed_out.wait_for(20ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_FALSE(timed_out.get());
}

TEST(ManualClock, AwaitTimersSeesATimerScheduledFromAnotherThread) {
  ManualClock clock;
  // Nobody advances this clock, so the 10 ms limit has to pass in real time for the call to
  // return.
  EXPECT_FALSE(clock.await_timers(1, 10ms));
  std::thread scheduler([&] { clock.after(1s, [] {}); });
  EXPECT_TRUE(clock.await_timers(1));
  scheduler.join();
}

// Timers the clock's own thread holds when the application installs its service still fire.
TEST(RealClock, TimersPendingWhenAServiceIsInstalledStillFire) {
  struct Counting final : brisel_core::sync::TimerService {
    std::atomic<int> calls{0};
    std::shared_ptr<brisel_core::sync::Timer> after(brisel_core::sync::Duration, std::function<void()> task) override {
      ++calls;
      task();
      return nullptr;
    }
  };
  RealClock clock;
  std::promise<void> fired;
  clock.after(20ms, [&] { fired.set_value(); });
  auto service = std::make_shared<Counting>();
  clock.set_timer_service(service);
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  // The earlier timer fired without being handed to the new service, so the service saw no call.
  EXPECT_EQ(service->calls, 0);

  // Back to a thread of its own once the service is taken away.
  clock.set_timer_service(nullptr);
  std::promise<void> again;
  clock.after(1ms, [&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

TEST(RealClock, AWaitForAFutureUsesTheRealTime) {
  RealClock clock;
  std::promise<void> never;
  auto silent = never.get_future();
  // Taken before the wait begins, so the measured span cannot come out shorter than the wait
  // itself.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock.wait_for_ready(30ms, [&](brisel_core::sync::Duration d) { return silent.wait_for(d) == std::future_status::ready; }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 30ms);
  never.set_value();
  // The future is ready by now, so the one-hour limit is never used up.
  EXPECT_TRUE(clock.wait_for_ready(1h, [&](brisel_core::sync::Duration d) { return silent.wait_for(d) == std::future_status::ready; }));
}
