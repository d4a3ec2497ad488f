// The fan-out of webhook events, and the one-time "transcription.completed" of each meeting.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "database/models/transcript.h"
#include "database/pool.h"
#include "shell/app_handle.h"
#include "webhooks/events.h"

namespace app_lib::webhooks {

// Where fan-outs and their deliveries run and find the secret store: the application, installed
// once at start-up before any meeting can finish, and reached through its link. Until then, and
// once it has ended, a dispatch is logged and dropped. Process-wide (enrolled in process_state):
// a test that installs its own puts back what was there at its end.
void install_dispatch(shell::AppHandle& app);

// Sends "transcription.completed" for the meeting unless it was sent before: the first call
// claims the meeting and starts the fan-out, every later one (from whichever road) logs the skip.
// Returns once the fan-out task has started; every failure is logged.
void dispatch_transcription_completed_webhook(brisel_core::database::Pool& pool, std::string_view meeting_id, std::string_view status);

namespace dispatcher {

// Starts a task that creates one delivery per enabled webhook listening to the event and starts
// its first attempt.
void spawn_dispatch(brisel_core::database::Pool& pool, events::WebhookEvent event);

// The lines that have a speaker who still exists, with that speaker's name; none when the names
// cannot be read.
std::optional<std::vector<events::DiarizedSegment>> load_speaker_segments(brisel_core::database::Pool& pool,
                                                                         const std::vector<brisel_core::database::models::Transcript>& lines);

}  // namespace dispatcher

}  // namespace app_lib::webhooks
