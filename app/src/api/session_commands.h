// The session page's and Home's commands: the view of one meeting with its recording made
// playable, the first opening, the timeline, the moment search, the voices and their names, the
// recording extras and the live recording's calendar link, line corrections, tags, and sending an
// outcome to a destination. The wait for a send's first attempt runs on the `brisel_core::sync::Clock`
// the application state manages, else on the system clock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/command_table.h"

namespace app_lib::state {
struct AppState;
}
namespace app_lib::shell {
class AppHandle;
}
namespace brisel_core::sync {
class CancelToken;
}

namespace app_lib::api::session_commands {

// Links the live recording to a calendar event: the id and source checked as a stored link's are,
// the attendees cleaned; an absent or refused id or source clears the live link. Never fails.
void recording_set_calendar_event(shell::AppHandle& app, std::optional<std::string> id, std::optional<std::string> source,
                                  std::optional<std::vector<std::string>> attendees);

// Writes the meeting's outcome (or finds it being written) and answers {"message", "process_id"}:
// the command's body, also called by the start-up resumption and the erasure of mentions.
std::expected<nlohmann::json, std::string> api_write_outcome(shell::AppHandle& app, state::AppState& state, std::string meeting_id,
                                                             std::optional<std::string> summary_language);

// Begins the application's next search of the lines and stops its search before (whose answer the
// page no longer wants); the new search's stop. A search of another application stops none.
std::shared_ptr<brisel_core::sync::CancelToken> begin_search(shell::AppHandle& app);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::api::session_commands
