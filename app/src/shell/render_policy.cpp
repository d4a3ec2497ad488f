/*
 * Looks through a folder for a "renderD" entry this process can both read and write; a missing or
 * unreadable folder counts as having none.
 */
#include "shell/render_policy.h"

#include <unistd.h>

#include <system_error>

namespace app_lib::shell {

bool gpu_render_node_available(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

}  // namespace app_lib::shell
