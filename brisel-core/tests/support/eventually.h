// Waits for a condition that another thread (or process) makes true, polling it, with a real-time
// limit meant only to end a test that has gone wrong: generous, so that a loaded machine never
// reaches it. A wait that runs out answers false, so the test fails there, saying what it awaited,
// instead of hanging until CTest's time-out:
//
//   ASSERT_TRUE(test_support::eventually([&] { return server->connections() == 4; })) << "four connections";
//
// A condition that is costly to ask (one that starts a program) may be asked less often.
#pragma once

#include <chrono>
#include <thread>

namespace brisel_core::test_support {

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace brisel_core::test_support
