// The process-wide objects registered before the application is built, in their order. Each
// area fills its own slot when it starts.
#pragma once

#include "shell/managed_state.h"

namespace app_lib {

namespace notifications { class NotificationManager; }
namespace audio::system_detector { class SystemAudioDetector; }
namespace builtin_ai { class ModelManager; }
namespace meeting_detector { class MeetingDetector; }
namespace local_api::state { class LocalApiServer; }
namespace calendar { class GoogleOAuthFlow; class MicrosoftOAuthFlow; }

using NotificationManagerSlot = shell::SharedSlot<notifications::NotificationManager>;
using SystemAudioDetectorSlot = shell::SharedSlot<audio::system_detector::SystemAudioDetector>;
using ModelManagerState = shell::SharedSlot<builtin_ai::ModelManager>;
using MeetingDetectorState = shell::SharedSlot<meeting_detector::MeetingDetector>;
using LocalApiRuntimeState = shell::SharedSlot<local_api::state::LocalApiServer>;
using CalendarOAuthState = shell::SharedSlot<calendar::GoogleOAuthFlow>;
using MicrosoftCalendarOAuthState = shell::SharedSlot<calendar::MicrosoftOAuthFlow>;

// Registers the eight objects: the batch transcriber's state, the notification manager slot, the
// system-audio detector slot, the on-device model manager slot, the meeting detector, the local
// API runtime slot, and the Google and Microsoft calendar sign-in states.
void register_managed_states(shell::ManagedState& state);

}  // namespace app_lib
