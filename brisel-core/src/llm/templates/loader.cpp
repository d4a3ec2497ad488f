#include "llm/templates/loader.h"

#include <mutex>

#include "log/log.h"

namespace brisel_core::llm::templates::loader {
namespace {
std::mutex folder_mutex;
std::optional<std::filesystem::path> folder;
}  // namespace

void set_bundled_templates_dir(std::filesystem::path path) {
  log::info("brisel_core::llm::templates::loader", "Bundled templates directory set to: {}", path.string());
  std::lock_guard lock(folder_mutex);
  folder = std::move(path);
}

std::optional<std::filesystem::path> bundled_templates_dir() {
  std::lock_guard lock(folder_mutex);
  return folder;
}

}  // namespace brisel_core::llm::templates::loader
