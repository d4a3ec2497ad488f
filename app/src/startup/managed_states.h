// The process-wide objects registered before the application is built, in their order. Each
// area owns its object's type in its own header and fills its slot when it starts.
#pragma once

#include <expected>
#include <string>

#include "shell/managed_state.h"

namespace app_lib {

// Registers the eight objects: the batch transcriber's state, the notification manager slot, the
// system-audio detector slot, the on-device model manager state, the meeting detector, the local
// API runtime slot, and the Google and Microsoft calendar sign-in states.
std::expected<void, std::string> register_managed_states(shell::ManagedState& state);

}  // namespace app_lib
