// The managed state of the Microsoft calendar sign-in: the lock held for the whole of one
// connection attempt, so that a second attempt fails at once instead of queueing.
#pragma once

#include <mutex>

namespace app_lib::calendar::microsoft_state {

// Registered unlocked at start-up. The lock guards nothing but itself; it is only ever tried.
struct MicrosoftCalendarOAuthState {
  std::mutex lock;
};

}  // namespace app_lib::calendar::microsoft_state
