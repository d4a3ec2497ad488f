#include "summary/summary_engine/commands.h"

#include <unistd.h>

#include "log/log.h"

namespace app_lib::summary::summary_engine::commands {

std::string recommended_summary_model(std::uint64_t total_memory_bytes) {
  // 14 GiB: the larger model needs about that much beside the rest of the program.
  return total_memory_bytes >= 15'032'385'536ULL ? "qwen3.5:4b" : "qwen3.5:2b";
}

std::string get_recommended_summary_model_for_current_system() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  const std::uint64_t total = pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
  brisel_core::log::info("app_lib::summary::summary_engine::commands", "System RAM detected: {} GB, Platform: {}", total >> 30, "macOS");
  return recommended_summary_model(total);
}

}  // namespace app_lib::summary::summary_engine::commands
