// The managed slot of the local HTTP API server.
#pragma once

#include <memory>
#include <shared_mutex>

namespace app_lib::local_api::state {

class LocalApiServer;

// Registered empty at start; holds the running server while the local API is on.
struct LocalApiRuntimeState {
  std::shared_mutex lock;
  std::shared_ptr<LocalApiServer> server;
};

}  // namespace app_lib::local_api::state
