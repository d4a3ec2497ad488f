// The commands that change or remove stored meetings: deletion, discarding an unsaved recording's
// folder, showing a meeting's folder, renaming, line texts, and naming and moving speakers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/command_table.h"

namespace app_lib::api::meeting_edits {

// Two speaker names are the same when, trimmed, they are equal byte for byte once ASCII letters
// are folded to lower case (other letters must be identical).
bool names_match(std::string_view a, std::string_view b);

// Removes a meeting folder when it is the program's (settings::retention::own_folder): inside one
// of `roots` with everything in it, elsewhere what a meeting writes there. Refusals and failures
// are logged. True when nothing is left at the path afterwards.
bool remove_meeting_folder(const std::string& folder_path, const std::vector<std::filesystem::path>& roots, std::string_view meeting_id = {});

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::api::meeting_edits
