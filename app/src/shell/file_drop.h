// Files dragged from the desktop onto a window: the shell takes such drags itself (a page only
// sees names, never where a file lies) and hands the pages the dropped files' native paths as
// events. Other drags (text, links, drags inside the page) stay the page's own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct _GtkWidget;

namespace app_lib::shell::file_drop {

// A drag of files entered the window; no payload.
inline constexpr std::string_view kDragEnter = "shell:drag-enter";
// The drag left the window without a drop; no payload.
inline constexpr std::string_view kDragLeave = "shell:drag-leave";
// Files were dropped: payload {"paths": [native path, ...]}.
inline constexpr std::string_view kDragDrop = "shell:drag-drop";

// The native paths of the local files among `uris` (a text/uri-list's entries), in order; URIs
// of other schemes or of other hosts are left out.
std::vector<std::string> local_paths(const std::vector<std::string>& uris);

// Called with one of the event names above and, for a drop, the paths.
using Deliver = std::function<void(std::string_view event, const std::vector<std::string>& paths)>;

// Takes file drags onto `view` (a web view) and tells `deliver`. Call on the main thread.
void watch(_GtkWidget* view, Deliver deliver);

}  // namespace app_lib::shell::file_drop
