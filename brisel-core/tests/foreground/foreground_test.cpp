/*
 * Exercises the process-wide foreground gate: a flag plus an epoch that moves on when the flag
 * goes from false to true. Waiters either need just the flag or, given an epoch they have already
 * seen, a later return to the front. The epoch is not reset between tests, so they compare it with
 * a reading taken at their own start.
 */
#include "foreground/foreground.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "log/log.h"

namespace {

namespace fg = brisel_core::foreground;
using namespace std::chrono_literals;

// The gate is process-wide; each test starts from the front.
class ForegroundGate : public ::testing::Test {
 protected:
  void SetUp() override { fg::set_foreground(true); }
  void TearDown() override { fg::set_foreground(true); }
};

TEST_F(ForegroundGate, EpochCountsReturnsToTheFrontOnly) {
  const auto start = fg::foreground_epoch();
  // The call answers with the state it replaced, so true here means the app was already in front.
  EXPECT_TRUE(fg::set_foreground(true));  // already in front: no change
  EXPECT_EQ(fg::foreground_epoch(), start);
  EXPECT_TRUE(fg::set_foreground(false));
  EXPECT_EQ(fg::foreground_epoch(), start);
  EXPECT_FALSE(fg::set_foreground(false));
  EXPECT_FALSE(fg::set_foreground(true));
  fg::set_foreground(false);
  fg::set_foreground(true);
  // Two real returns count, the one checked just above and this last one; the repeated true and
  // both moves to the back add nothing.
  EXPECT_EQ(fg::foreground_epoch(), start + 2);
  EXPECT_TRUE(fg::is_foreground());
}

TEST_F(ForegroundGate, ConcurrentReturnsCountOnce) {
  fg::set_foreground(false);
  const auto start = fg::foreground_epoch();
  std::vector<std::thread> threads;
  // Just one of the eight may find the flag false; were reading and setting it separate steps,
  // several could and the epoch would overshoot.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { fg::set_foreground(true); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fg::foreground_epoch(), start + 1);
}

TEST_F(ForegroundGate, WaitWithoutEpochPassesAtOnceInFront) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  fg::wait_for_foreground(std::nullopt, cancel);  // returns without waiting
  EXPECT_FALSE(cancel->load());
}

TEST_F(ForegroundGate, WaitPastAnEpochNeedsAFreshReturn) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto seen = fg::foreground_epoch();
  auto waiter = std::async(std::launch::async, [&] { fg::wait_for_foreground(seen, cancel); });
  // The flag reads true, but the epoch has not moved: the gate stays shut.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  // Leaving first matters, since setting true over true would not move the epoch. The future's
  // destructor joins the waiter, so a wait that never ended would hang the test.
  fg::set_foreground(false);
  fg::set_foreground(true);
  EXPECT_EQ(waiter.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(cancel->load());
}

TEST_F(ForegroundGate, CancelEndsTheWaitAndItLogsOnce) {
  // Atomic because the sink can run on the waiter's thread.
  std::atomic<int> messages = 0;
  brisel_core::log::init("info");
  brisel_core::log::set_sink([&](brisel_core::log::Level, std::string_view target, std::string_view message) {
    if (target == "brisel_core::foreground") {
      EXPECT_EQ(message, "Import is waiting for the app to come to the front (the GPU is not available in the background)");
      ++messages;
    }
  });
  fg::set_foreground(false);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto waiter = std::async(std::launch::async, [&] { fg::wait_for_foreground_named(std::nullopt, cancel, "Import"); });
  std::this_thread::sleep_for(600ms);  // more than one poll
  cancel->store(true);
  EXPECT_EQ(waiter.wait_for(2s), std::future_status::ready);
  // The sink holds a reference to the local counter, so it must go before the test returns.
  brisel_core::log::set_sink(nullptr);
  EXPECT_EQ(messages.load(), 1);
}

}  // namespace
