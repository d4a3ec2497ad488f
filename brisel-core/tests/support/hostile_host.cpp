#include "support/hostile_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace brisel_core::test_support {

namespace {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string describe(HostileHost::Kind kind) {
  switch (kind) {
    case HostileHost::Kind::InterimFlood: return "interim answers";
    case HostileHost::Kind::Drip: return "a byte now and then";
    case HostileHost::Kind::HeadThenSilence: return "a head and then nothing";
  }
  return "?";
}

HostileHost::HostileHost(Kind kind, std::chrono::milliseconds every) : kind_(kind), every_(every) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("could not listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HostileHost::~HostileHost() {
  stopping_.store(true);
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listener_);
}

std::string HostileHost::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string HostileHost::url(std::string_view path) const { return base_url() + std::string(path); }

void HostileHost::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

bool HostileHost::pause() const {
  for (const auto until = std::chrono::steady_clock::now() + every_; std::chrono::steady_clock::now() < until;) {
    if (stopping_.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stopping_.load();
}

void HostileHost::serve(int fd) {
  // The request's head; its body, if any, is never read.
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (stopping_.load()) return;
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  switch (kind_) {
    case Kind::InterimFlood:
      while (send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n") && pause()) {
      }
      return;
    case Kind::Drip:
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n")) return;
      while (pause() && send_all(fd, "x")) {
      }
      return;
    case Kind::HeadThenSilence:
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n")) return;
      while (pause()) {
      }
      return;
  }
}

}  // namespace brisel_core::test_support
