// What this desktop offers that some pages word themselves by: whether a tray shows Brisel's icon,
// and whether a keyring can keep secrets (an API key, a webhook's signing secret).
#pragma once

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::platform::desktop_support {

// `get_desktop_support`: {"tray": bool, "keyring": bool}.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::platform::desktop_support
