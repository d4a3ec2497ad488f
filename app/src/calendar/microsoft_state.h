// The managed state of the Microsoft calendar sign-in flow.
#pragma once

#include <memory>
#include <mutex>

namespace app_lib::calendar::microsoft_state {

class MicrosoftOAuthFlow;

// Registered with no flow in progress.
struct MicrosoftCalendarOAuthState {
  std::mutex lock;
  std::shared_ptr<MicrosoftOAuthFlow> flow;
};

}  // namespace app_lib::calendar::microsoft_state
