// The managed state of the Google calendar sign-in: the lock held for the whole of one connection
// attempt, so that a second attempt fails at once instead of queueing.
#pragma once

#include <mutex>

namespace app_lib::calendar::state {

// Registered unlocked at start-up. The lock guards nothing but itself; it is only ever tried.
struct CalendarOAuthState {
  std::mutex lock;
};

}  // namespace app_lib::calendar::state
