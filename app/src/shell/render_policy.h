// Whether the web views should composite on the GPU.
#pragma once

#include <filesystem>

namespace app_lib::shell {

// True when `dri` holds a render node this process may open. Without one, GL is Mesa's software
// rasteriser, and compositing every animation frame through it costs a core or more for a page that
// only blinks a dot; painting without compositing costs a few percent.
bool gpu_render_node_available(const std::filesystem::path& dri = "/dev/dri");

}  // namespace app_lib::shell
