/*
 * Reads one request head per connection, then plays the answer chosen at construction. The
 * loopback server runs serve on each connection's thread, and pause paces its loops while watching
 * the stop flag. The handlers only read the kind and the interval, so they take no lock.
 */
#include "support/hostile_host.h"

#include <poll.h>
#include <sys/socket.h>

#include <thread>

namespace brisel_core::test_support {

std::string describe(HostileHost::Kind kind) {
  switch (kind) {
    case HostileHost::Kind::InterimFlood: return "interim answers";
    case HostileHost::Kind::Drip: return "a byte now and then";
    case HostileHost::Kind::HeadThenSilence: return "a head and then nothing";
    case HostileHost::Kind::Silent: return "no answer";
  }
  return "?";
}

HostileHost::HostileHost(Kind kind, std::chrono::milliseconds every)
    : kind_(kind), every_(every), server_([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); }) {}

std::string HostileHost::base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
std::string HostileHost::url(std::string_view path) const { return base_url() + std::string(path); }

bool HostileHost::pause(const std::atomic<bool>& stopping) const {
  // Short sleeps keep a long interval from holding up the server's stop, which joins this thread.
  for (const auto until = std::chrono::steady_clock::now() + every_; std::chrono::steady_clock::now() < until;) {
    if (stopping.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stopping.load();
}

void HostileHost::serve(int fd, const std::atomic<bool>& stopping) const {
  // The request's head; its body, if any, is never read.
  std::string request;
  // A head may arrive in pieces, so the search covers all bytes so far; the 50 ms poll keeps the
  // stop flag in view.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (stopping.load()) return;
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  switch (kind_) {
    case Kind::InterimFlood:
      while (send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n") && pause(stopping)) {
      }
      return;
    case Kind::Drip:
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n")) return;
      // At the default 100 ms a byte, the announced 1,048,576 bytes would take about 29 hours.
      while (pause(stopping) && send_all(fd, "x")) {
      }
      return;
    case Kind::HeadThenSilence:
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n")) return;
      // Nothing is sent or read here, so a peer that leaves goes unnoticed until the host stops.
      while (pause(stopping)) {
      }
      return;
    case Kind::Silent:
      while (pause(stopping)) {
      }
      return;
  }
}

}  // namespace brisel_core::test_support
