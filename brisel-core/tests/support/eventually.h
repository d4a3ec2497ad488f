// Waits for a condition that another thread makes true, polling it, with a real-time limit meant
// only to end a test that has gone wrong: generous, so that a loaded machine never reaches it.
//
//   EXPECT_TRUE(test_support::eventually([&] { return server->connections() == 4; }));
#pragma once

#include <chrono>
#include <thread>

namespace brisel_core::test_support {

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brisel_core::test_support
