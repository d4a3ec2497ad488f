/*
 * Puts one new shared object for each managed type into the caller's registry. The slot aliases
 * share one template but differ in its argument, so each is a type of its own.
 */
#include "managed_states.h"

#include "whisper_engine/parallel_commands.h"

namespace app_lib {

void register_managed_states(shell::ManagedState& state) {
  state.manage(std::make_shared<whisper_engine::parallel_commands::ParallelProcessorState>());
  state.manage(std::make_shared<NotificationManagerSlot>());
  state.manage(std::make_shared<SystemAudioDetectorSlot>());
  state.manage(std::make_shared<ModelManagerState>());
  state.manage(std::make_shared<MeetingDetectorState>());
  state.manage(std::make_shared<LocalApiRuntimeState>());
  state.manage(std::make_shared<CalendarOAuthState>());
  state.manage(std::make_shared<MicrosoftCalendarOAuthState>());
}

}  // namespace app_lib
