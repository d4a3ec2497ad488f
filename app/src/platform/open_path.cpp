#include "platform/open_path.h"

#include <mutex>

#include "platform/process.h"

namespace app_lib::platform::open_path {
namespace {

std::mutex program_mutex;
std::string program = "xdg-open";

}  // namespace

void set_opener_program(std::string replacement) {
  std::lock_guard lock(program_mutex);
  program = std::move(replacement);
}

std::expected<void, std::string> open_path(const std::filesystem::path& path) {
  std::string opener;
  {
    std::lock_guard lock(program_mutex);
    opener = program;
  }
  return process::spawn_detached({opener, path.string()});
}

}  // namespace app_lib::platform::open_path
