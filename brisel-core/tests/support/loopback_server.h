// A listener on 127.0.0.1 at a port of its own that serves each connection on a thread of its own
// with the handler it was given, until the server goes: it then stops accepting, tells the
// handlers through `stopping`, and waits for every one.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace brisel_core::test_support {

class LoopbackServer {
 public:
  // `serve` is handed each connection's socket (closed once it returns) and the stop flag, which
  // it looks at between its waits.
  using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  explicit LoopbackServer(Serve serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  std::size_t connections() const;
  // Stops and waits, as the destructor does; for an owner whose handlers use its other members.
  void stop();

 private:
  void accept_loop();

  Serve serve_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Sends all of `data`; false when the peer is gone. Never raises SIGPIPE.
bool send_all(int fd, std::string_view data);

}  // namespace brisel_core::test_support
