// The managed state of the Google calendar sign-in flow.
#pragma once

#include <memory>
#include <mutex>

namespace app_lib::calendar::state {

class GoogleOAuthFlow;

// Registered with no flow in progress.
struct CalendarOAuthState {
  std::mutex lock;
  std::shared_ptr<GoogleOAuthFlow> flow;
};

}  // namespace app_lib::calendar::state
