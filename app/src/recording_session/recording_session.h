// What the pages ask about the recording session outside the event stream: the information of the
// recording that stopped last, taken once. The session-activity hooks of other platforms answer
// fixed values here and drive nothing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace app_lib::ipc {
class CommandTable;
}
namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::recording_session {

namespace stopped_info {
// Puts the payload of "recording-stopped" into the application's slot, replacing what it held.
// Called by the recording's stop just before it sends that event.
void set(shell::AppHandle& app, nlohmann::json payload);
// The slot's value, leaving it empty.
std::optional<nlohmann::json> take(shell::AppHandle& app);
}  // namespace stopped_info

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::recording_session
