// The processing page's view of one meeting: `api_get_processing_info`.
#pragma once

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::record_flow::processing_info {

// api_get_processing_info {meetingId}: the meeting's ProcessingInfo, or its failure text.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::record_flow::processing_info
