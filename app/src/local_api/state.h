// The managed slot of the local HTTP API server: empty, or the one running server.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "database/pool.h"
#include "local_api/server.h"
#include "shell/runtime.h"

namespace app_lib::local_api::state {

// Registered empty at start; holds the running server while the local API is on. Starts and
// stops run one at a time, so no server is ever left running outside the slot.
class LocalApiRuntimeState {
 public:
  LocalApiRuntimeState() = default;
  // Servers started through this slot use `options` (tests and benchmarks shorten the limits).
  explicit LocalApiRuntimeState(server::ServerOptions options) : options_(std::move(options)) {}
  ~LocalApiRuntimeState();

  // Stops a running server (whatever its port), then binds 127.0.0.1:`port` and serves with a
  // fresh rate-limit window; database reads run on `runtime`'s blocking pool. The error is the
  // operating system's reason for refusing the address; the slot is then empty.
  std::expected<void, std::string> start(shell::Runtime& runtime, std::shared_ptr<brisel_core::database::Pool> pool, std::uint16_t port);

  // Empties the slot and returns once its server has stopped (bounded: see server.h).
  void stop();

  // The port of the server in the slot while it serves; nothing when the slot is empty or its
  // server ended by itself.
  std::optional<std::uint16_t> running_port();

 private:
  server::ServerOptions options_;
  std::mutex lifecycle_;
  // Status reads take it shared; a stop holds it while the old server winds down.
  std::shared_mutex slot_mutex_;
  std::unique_ptr<server::LocalApiServer> server_;
};

}  // namespace app_lib::local_api::state
