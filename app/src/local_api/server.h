// The local HTTP API's listener: HTTP/1.1 on 127.0.0.1 only, never another interface. Its own
// loop threads carry the connections; every request that reads the database runs on the blocking
// pool the caller gives, so a slow read holds up neither other connections nor the 408 time-out.
//
// Stopping is bounded: the listener closes, idle keep-alive connections close at once, requests
// in progress may finish within the drain time, and whatever is left then is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "database/pool.h"
#include "local_api/rate_limit.h"

namespace brisel_core::sync {
class Clock;
}

namespace app_lib::local_api::server {

struct ServerOptions {
  // From a request's first byte to its answer (reading the rest of it included); a slower one
  // gets 408 and its connection closes.
  std::chrono::milliseconds request_timeout{10'000};
  // How long stop waits for requests in progress before it closes their connections.
  std::chrono::milliseconds drain_timeout{10'000};
  // How long a connection may wait for the first byte of its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // Connections held at once. A new one past it takes the place of the one that has waited
  // longest for its next request, or else of the one whose request head began first and has not
  // yet arrived in full; when every one holds a request read in full, the new one is closed.
  std::size_t max_connections = 128;
  rate_limit::RateLimitSettings rate_limit{};
  // Requests reading the database at once; the database pool has ten connections for the whole
  // program, so more would only wait there, each on a thread of its own.
  unsigned max_concurrent_reads = 8;
  unsigned io_threads = 2;
  // The clock of the request time-out; null: the system clock.
  std::shared_ptr<brisel_core::sync::Clock> clock;
};

// Runs a task that may wait (the database reads) somewhere other than the connection loop.
using BlockingSpawn = std::function<void(std::move_only_function<void()>)>;

class LocalApiServer {
 public:
  // Binds 127.0.0.1:`port` (0: a port the system picks) and serves; the error is the operating
  // system's reason for refusing the address. Logs either way.
  static std::expected<std::unique_ptr<LocalApiServer>, std::string> start(std::shared_ptr<brisel_core::database::Pool> pool,
                                                                           std::uint16_t port, BlockingSpawn blocking,
                                                                           ServerOptions options = {});
  // Stops (as shutdown) when still serving.
  ~LocalApiServer();
  LocalApiServer(const LocalApiServer&) = delete;
  LocalApiServer& operator=(const LocalApiServer&) = delete;

  // The port it is bound to.
  std::uint16_t port() const;
  // Connections held now.
  std::size_t connections() const;
  // False once the listener has ended, by shutdown or by an error of its own (which is logged).
  bool serving() const;
  // Stops as described above and returns when every connection and loop thread has ended. Never
  // call it from a task of this server. A second call does nothing.
  void shutdown();

  struct Impl;

 private:
  explicit LocalApiServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace app_lib::local_api::server
