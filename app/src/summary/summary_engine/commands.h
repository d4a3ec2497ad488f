// The on-device model manager's managed state, and the on-device model recommended for this
// computer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace app_lib::summary::summary_engine::commands {

class ModelManager;

// Registered empty at start; the on-device model area fills it.
struct ModelManagerState {
  std::mutex lock;
  std::shared_ptr<ModelManager> manager;
};

// The catalogue model recommended for a computer with this much memory: "qwen3.5:4b" from 14 GiB
// on, else "qwen3.5:2b". Which models are downloaded plays no part.
std::string recommended_summary_model(std::uint64_t total_memory_bytes);

// The recommendation for this computer (its memory unreadable counts as none); never fails.
std::string get_recommended_summary_model_for_current_system();

}  // namespace app_lib::summary::summary_engine::commands
