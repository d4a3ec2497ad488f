#include "tolmar_engine/download.h"

#include <mutex>

namespace app_lib::tolmar_engine::download {
namespace {
std::mutex running_mutex;
std::shared_ptr<std::atomic<bool>> running;
}  // namespace

std::atomic<std::int64_t> PROGRESS{-1};

void set_running(std::shared_ptr<std::atomic<bool>> cancel) {
  std::lock_guard lock(running_mutex);
  running = std::move(cancel);
}

void cancel_running() {
  std::lock_guard lock(running_mutex);
  if (running) running->store(true);
}

}  // namespace app_lib::tolmar_engine::download
