// The Danish model download as the pages see it: the start command, the progress and cancel state
// the progress and cancel commands read, and the host that carries the download's events to the
// pages while noting each progress value.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "host/host.h"
#include "ipc/command_table.h"
#include "shell/app_handle.h"
#include "sync/cancel_token.h"

namespace app_lib::tolmar_engine::download {

// The application's running download's percentage; -1 while none runs.
std::int64_t progress(shell::AppHandle& app);

// Stores `cancel` as the application's running download's token; false (and nothing stored) when
// one is stored.
bool start_running(shell::AppHandle& app, std::shared_ptr<brisel_core::sync::CancelToken> cancel);
// Forgets the running download's token.
void end_running(shell::AppHandle& app);
// Cancels the running download, if any; its token stays until the download ends.
void cancel_running(shell::AppHandle& app);

// The host handed to the download: every event goes to the pages, and each whole progress value
// of "model-download-progress" is kept as the application's progress on the way.
class ProgressHost final : public brisel_core::host::Host {
 public:
  explicit ProgressHost(shell::AppHandle& app) : app_(&app) {}
  void emit(std::string_view name, const nlohmann::json& payload) override;
  std::filesystem::path app_data_dir() const override;
  void spawn_blocking(std::function<void()> work) override;

 private:
  shell::AppHandle* app_;  // the application's handle outlives every download
};

// Registers `tolmar_download_start`: downloads the model from Brisel Cloud and answers null when
// it is in place or was cancelled, otherwise the compact JSON text {"code":…,"message":…}.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::tolmar_engine::download
