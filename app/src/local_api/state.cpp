/*
 * Keeps at most one local API server in the slot: a start shuts the old server down before it
 * binds the new one, and a stop or the destructor empties the slot.
 */
#include "local_api/state.h"

namespace app_lib::local_api::state {

LocalApiRuntimeState::~LocalApiRuntimeState() { stop(); }

std::expected<void, std::string> LocalApiRuntimeState::start(shell::Runtime& runtime, std::shared_ptr<brisel_core::database::Pool> pool,
                                                             std::uint16_t port) {
  // Lock order is lifecycle_ first, then slot_mutex_, as in stop().
  std::lock_guard serial(lifecycle_);
  {
    // The slot lock is let go before the bind, so a port query made meanwhile finds an empty slot.
    std::unique_lock slot(slot_mutex_);
    if (server_) server_->shutdown();
    server_.reset();
  }
  auto started = server::LocalApiServer::start(
      std::move(pool), port, [&runtime](std::move_only_function<void()> task) { runtime.spawn_blocking(std::move(task)); }, options_);
  if (!started) return std::unexpected(started.error());
  std::unique_lock slot(slot_mutex_);
  server_ = std::move(*started);
  return {};
}

void LocalApiRuntimeState::stop() {
  std::lock_guard serial(lifecycle_);
  std::unique_lock slot(slot_mutex_);
  if (server_) server_->shutdown();
  server_.reset();
}

std::optional<std::uint16_t> LocalApiRuntimeState::running_port() {
  std::shared_lock slot(slot_mutex_);
  if (!server_ || !server_->serving()) return std::nullopt;
  return server_->port();
}

}  // namespace app_lib::local_api::state
