/*
 * Runs an httplib server on a thread of its own. The constructor adds the routes, binds the port,
 * starts the thread and returns only once the server is running. The destructor raises the stop
 * flag before stopping and joining, so handlers inside `pause` return early.
 */
#include "support/fake_http_server.h"

#include <stdexcept>

#include "support/eventually.h"

namespace brisel_core::test_support {

FakeHttpServer::FakeHttpServer(const std::function<void(httplib::Server&)>& routes, std::string host) : host_(std::move(host)) {
  routes(server_);
  port_ = server_.bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("the fake server could not bind a port on " + host_);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  if (!eventually([this] { return server_.is_running(); }, std::chrono::seconds(30), std::chrono::milliseconds(1))) {
    // The destructor does not run when a constructor throws, and destroying a thread that is still
    // joinable would terminate the program.
    server_.stop();
    thread_.join();
    throw std::runtime_error("the fake server did not start listening on " + host_);
  }
}

FakeHttpServer::~FakeHttpServer() {
  stopping_ = true;
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

void FakeHttpServer::pause(std::chrono::milliseconds duration) const {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace brisel_core::test_support
