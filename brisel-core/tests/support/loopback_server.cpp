/*
 * Accepts connections on one thread and runs the handler for each on another, closing the socket
 * after it. An atomic flag asks both kinds of thread to end, and a mutex guards the list of
 * connection threads, whose size is also the connection count.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace brisel_core::test_support {

LoopbackServer::LoopbackServer(Serve serve) : serve_(std::move(serve)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address asks for port 0, so the system picks a free one; getsockname writes it back
  // into addr.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("could not listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  stop();
  ::close(listener_);
}

void LoopbackServer::stop() {
  stopping_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  // With the acceptor joined, no thread can be added after the swap. A second call finds nothing
  // to join, and the connection count is 0 from here on.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

std::size_t LoopbackServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take fewer bytes than offered; the rest goes round again.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void LoopbackServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve_(fd, stopping_);
      ::close(fd);
    });
  }
}

}  // namespace brisel_core::test_support
