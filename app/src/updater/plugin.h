// The updater plugin the pages drive: "check" asks the feed and keeps the newer release it
// announces; "download_and_install" installs the kept release, sending its progress as the event
// "updater-download-progress" ({"event": "Started", "data": {"contentLength": n}},
// {"event": "Progress", "data": {"chunkLength": n}}, {"event": "Finished"}), and makes the next
// restart start the installed program.
#pragma once

#include <memory>

#include "shell/plugin.h"

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::updater {

inline constexpr const char* kProgressEvent = "updater-download-progress";

// Its feed and key: the UpdaterSeams registered as the application's state, or the build's.
std::unique_ptr<shell::Plugin> make_plugin(shell::AppHandle& app);

}  // namespace app_lib::updater
