/*
 * Creates the shared objects of several areas and hands them to the managed state in one pass,
 * giving the caller success or the first refusal's text.
 */
#include "startup/managed_states.h"

#include "audio/capture/system_detector.h"
#include "calendar/microsoft_state.h"
#include "calendar/state.h"
#include "local_api/state.h"
#include "meeting_detector/detector.h"
#include "notifications/manager.h"
#include "summary/summary_engine/commands.h"
#include "whisper_engine/parallel_commands.h"

namespace app_lib {

std::expected<void, std::string> register_managed_states(shell::ManagedState& state) {
  // The braced list is built in full, left to right, before the loop body first runs: if the third
  // registration is refused, the five after it are still tried, and nothing already registered is
  // taken back.
  for (auto registered : {
           state.manage(std::make_shared<whisper_engine::parallel_commands::ParallelProcessorState>(state)),
           state.manage(std::make_shared<notifications::manager::NotificationManagerSlot>()),
           state.manage(std::make_shared<audio::system_detector::SystemAudioDetectorSlot>()),
           state.manage(std::make_shared<summary::summary_engine::commands::ModelManagerState>()),
           state.manage(meeting_detector::new_state()),
           state.manage(std::make_shared<local_api::state::LocalApiRuntimeState>()),
           state.manage(std::make_shared<calendar::state::CalendarOAuthState>()),
           state.manage(std::make_shared<calendar::microsoft_state::MicrosoftCalendarOAuthState>()),
       }) {
    // With several refusals, only the earliest in list order is reported.
    if (!registered) return registered;
  }
  return {};
}

}  // namespace app_lib
