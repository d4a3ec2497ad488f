// On-device generation: one chat request becomes one exchange with the `vendrel` child. Holds the
// process-wide slot of the child's manager and the cache of model file paths.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "summary/summary_engine/sidecar.h"
#include "sync/cancel_token.h"

namespace app_lib::summary::summary_engine::client {

// SIDECAR_MANAGER: the manager of the one child, empty until the first on-device generation. Its
// lock is held only while the slot is read, filled or emptied, never across an exchange.
struct SidecarSlot {
  std::mutex lock;
  std::shared_ptr<sidecar::SidecarManager> manager;
};
SidecarSlot& sidecar_manager_slot();

// Empties the slot and lets the old manager finish its exchanges and stop its child in the
// background; returns at once. A generation that comes meanwhile starts a new manager.
void shutdown_sidecar_gracefully();

// Empties the slot and stops the old manager's child before returning, without waiting for
// exchanges in flight (the exit clean-up).
void force_shutdown_sidecar();

// The model file of catalogue model `model_name` in <app data>/models/summary, once it exists
// (kept for later calls while the file stays), or "Model file not found: {path}. Please download
// the model '{name}' first." / "Unknown model: {name}".
std::expected<std::filesystem::path, std::string> get_cached_model_path(const std::filesystem::path& app_data_dir, std::string_view model_name);

// Runs one generation with catalogue model `model` on the child: the completion text exactly as
// the model wrote it, or an error whose message is for the user and whose cause is for the log.
// `options` shape a manager this call has to create (tests drive its clock); a manager already in
// the slot is used as it is.
std::expected<std::string, sidecar::SidecarError> generate_with_builtin(const std::filesystem::path& app_data_dir, std::string_view model,
                                                                        std::string_view system_prompt, std::string_view user_prompt,
                                                                        const brisel_core::sync::CancelToken* cancel,
                                                                        const sidecar::SidecarOptions& options = {});

}  // namespace app_lib::summary::summary_engine::client
