// The script every page of ours receives before its own scripts run: the internal bridge object
// through which the pages call commands and receive events.
#pragma once

#include <string_view>

namespace app_lib::shell {

// Name of the script-message channel the bridge posts requests on.
inline constexpr std::string_view kBridgeChannel = "brisel";

// The bridge for pages whose local files are read through `asset_url_prefix` (empty: no files).
std::string bridge_script(std::string_view asset_url_prefix);

// A script that hands one event to the page's listeners.
std::string event_dispatch_script(std::string_view name_json, std::string_view payload_json);

}  // namespace app_lib::shell
