// The recording-consent rule of the user's region for the pages: four commands over the core's
// consent settings. The back end keeps nothing of its own; every call reads or writes the
// settings table (and reads the locale) afresh.
#pragma once

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::consent {

// api_get_consent_settings, api_set_consent_settings, api_get_announce_before_recording and
// api_set_announce_before_recording; each waits for the open database.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::consent
