// A real HTTP server on 127.0.0.1 with an ephemeral port, standing in for an outside service.
//
//   FakeHttpServer server([](httplib::Server& s) {
//     s.Get("/file", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
//   });
//   client.send({.url = server.url("/file")});
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace brisel_core::test_support {

class FakeHttpServer {
 public:
  // Routes are added by `routes` before the server starts listening on `host`, a loopback address.
  explicit FakeHttpServer(const std::function<void(httplib::Server&)>& routes, std::string host = "127.0.0.1");
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://<host>:<port>"
  std::string base_url() const;
  // base_url() followed by `path`.
  std::string url(std::string_view path) const { return base_url() + std::string(path); }
  int port() const { return port_; }

  // Set when the server stops; handlers that wait poll it so that stopping never hangs.
  bool stopping() const { return stopping_.load(); }
  // Sleeps up to `duration`, returning early once the server stops.
  void pause(std::chrono::milliseconds duration) const;

 private:
  httplib::Server server_;
  std::string host_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace brisel_core::test_support
