// The removal lock: a hold waits for the removal step on its meeting, and only for that one; a
// hold that waits too long gives up; a stopped follow-up stops waiting for its step.

#include "settings/retention_lock.h"

#include <gtest/gtest.h>

#include <future>

#include "support/eventually.h"
#include "sync/clock.h"

namespace {
namespace retention_lock_test {

using brisel_core::settings::retention::RemovalLock;
using brisel_core::test_support::eventually;

TEST(RemovalLock, AHoldWaitsForTheStepOnItsMeetingOnly) {
  RemovalLock lock;
  auto& clock = *brisel_core::sync::system_clock();
  auto step = lock.removal({"m-a", "m-shares-a"});
  ASSERT_TRUE(step);
  // Another meeting goes ahead at once.
  EXPECT_TRUE(lock.hold("m-b", clock, std::chrono::seconds(30)));
  // One the step covers (its folder's other meeting too) waits until the step is over.
  auto held = std::async(std::launch::async, [&] { return static_cast<bool>(lock.hold("m-shares-a", clock, std::chrono::seconds(30))); });
  ASSERT_TRUE(eventually([&] { return lock.waiting_for("m-shares-a") == 1; }));
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  step = {};
  EXPECT_TRUE(held.get());
}

TEST(RemovalLock, AHoldGivesUpAtItsLimitAndAStoppedRemovalStopsWaiting) {
  RemovalLock lock;
  brisel_core::sync::ManualClock clock;
  auto step = lock.removal({"m-a"});
  auto held = std::async(std::launch::async, [&] { return static_cast<bool>(lock.hold("m-a", clock, std::chrono::seconds(90))); });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(std::chrono::seconds(90));
  EXPECT_FALSE(held.get()) << "no step past the limit";

  brisel_core::sync::CancelToken stop;
  auto follow_up = std::async(std::launch::async, [&] { return static_cast<bool>(lock.removal({"m-a"}, &stop)); });
  ASSERT_TRUE(eventually([&] { return lock.waiting_for("m-a") == 1; }));
  stop.cancel();
  EXPECT_FALSE(follow_up.get());
  // The step was never let go by the waits that ended: the meeting is still covered.
  EXPECT_FALSE(lock.hold("m-a", clock, std::chrono::seconds(0)));
  step = {};
  EXPECT_TRUE(lock.hold("m-a", clock, std::chrono::seconds(0)));
}

}  // namespace retention_lock_test
}  // namespace
