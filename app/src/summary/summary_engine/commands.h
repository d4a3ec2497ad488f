// The on-device model manager's managed state.
#pragma once

#include <memory>
#include <mutex>

namespace app_lib::summary::summary_engine::commands {

class ModelManager;

// Registered empty at start; the on-device model area fills it.
struct ModelManagerState {
  std::mutex lock;
  std::shared_ptr<ModelManager> manager;
};

}  // namespace app_lib::summary::summary_engine::commands
