// The work claims an erasure stops: which claims it reaches, what it waits for, and the write-backs
// it refuses afterwards, on a manual clock.
#include "sync/meeting_work.h"
#include "sync/meeting_work_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace brisel_core::sync::meeting_work {
namespace {

using namespace std::chrono_literals;

TEST(MeetingWork, AStoppedClaimMayNotWriteEvenWhenItOutlivesTheWait) {
  ManualClock clock;
  int stops = 0;
  Claim stubborn("erased-m", [&] { ++stops; });  // ignores the stop
  Claim other("other-n");
  auto stopped = std::async(std::launch::async, [&] { return stop_all("erased-m", clock, 30s); });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(30s);
  EXPECT_EQ(stopped.get(), Stopped::StillRunning) << "the work outlived the wait";
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(stubborn.stopped());
  EXPECT_TRUE(stubborn.token()->is_cancelled());
  EXPECT_FALSE(Write(stubborn)) << "its write-back is refused";
  EXPECT_FALSE(other.stopped());
  EXPECT_TRUE(Write(other)) << "another meeting's work goes on";
  // Work begun after the erasure is new work.
  EXPECT_TRUE(Write(Claim("erased-m")));
}

TEST(MeetingWork, TheErasureWaitsUntilTheStoppedWorkHasEnded) {
  ManualClock clock;
  std::optional<Claim> running;
  running.emplace("erased-m");
  auto token = running->token();
  std::thread work([&] {
    token->wait_for(60s);
    running.reset();
  });
  // Returns without the clock moving, and only once the work has let its claim go.
  EXPECT_EQ(stop_all("erased-m", clock, 30s), Stopped::Ended);
  EXPECT_FALSE(has_claim("erased-m"));
  work.join();
  EXPECT_EQ(stop_all("erased-m", clock, 30s), Stopped::Nothing) << "nothing left to stop";
}

TEST(MeetingWork, AWriteUnderWayFinishesBeforeTheErasureStopsItsWork) {
  ManualClock clock;
  Claim work("erased-m");
  std::atomic<bool> writing_done{false};
  std::optional<Write> write(std::in_place, work);
  ASSERT_TRUE(*write);
  auto stopped = std::async(std::launch::async, [&] {
    // Only past the write lock does it stop anything: the write had ended by then.
    const bool any = stop_all("erased-m", clock, 0s) != Stopped::Nothing;
    return any && writing_done.load();
  });
  writing_done = true;
  write.reset();
  EXPECT_TRUE(stopped.get());
}

TEST(MeetingWork, AScopeHoldsItsOwnClaimsAndEachClaimEndsWhereItWasMade) {
  ManualClock clock;
  std::optional<Claim> before(std::in_place, "m");
  std::optional<Claim> outliving;
  {
    RegistryScope scope;
    EXPECT_FALSE(has_claim("m")) << "a claim from before the scope is not the scope's";
    EXPECT_EQ(stop_all("m", clock, 0s), Stopped::Nothing);
    EXPECT_FALSE(before->stopped());
    outliving.emplace("m");
    EXPECT_TRUE(has_claim("m"));
    before.reset();
    EXPECT_TRUE(has_claim("m")) << "the earlier claim ended in its own registry";
  }
  EXPECT_FALSE(has_claim("m")) << "the earlier claim has ended, and the scope's is not seen after it";
  Claim after("m");
  EXPECT_TRUE(has_claim("m"));
  outliving.reset();
  EXPECT_TRUE(has_claim("m")) << "a claim made in the scope ends in the scope's registry";
}

}  // namespace
}  // namespace brisel_core::sync::meeting_work
