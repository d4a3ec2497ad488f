// A stand-in for the desktop application's local API: answers from a table keyed by the exact
// request target (path and query, still encoded), and records every target and key it was sent.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace mcp_test {

struct Canned {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakeApi {
 public:
  // Listens on `host`, a loopback address.
  explicit FakeApi(std::map<std::string, Canned> answers, std::string host = "127.0.0.1") : answers_(std::move(answers)), host_(std::move(host)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        targets_.push_back(req.target);
        keys_.push_back(req.get_header_value("Authorization"));
      }
      auto it = answers_.find(req.target);
      const Canned answer = it == answers_.end() ? Canned{404, R"({"error":"Not found"})"} : it->second;
      res.status = answer.status;
      res.set_content(answer.body, answer.content_type.c_str());
    });
    port_ = server_.bind_to_any_port(host_);
    if (port_ < 0) throw std::runtime_error("the fake local API could not bind a port on " + host_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop that comes before the listening has begun would not end it.
    if (!brisel_core::test_support::eventually([this] { return server_.is_running(); })) {
      server_.stop();
      thread_.join();
      throw std::runtime_error("the fake local API on " + host_ + " did not begin listening");
    }
  }
  ~FakeApi() {
    server_.stop();
    thread_.join();
  }

  // "http://<host>:<port>/api/v1"
  std::string base_url() const { return "http://" + host_ + ":" + std::to_string(port_) + "/api/v1"; }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::vector<std::string> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    targets_.clear();
    keys_.clear();
  }

 private:
  std::map<std::string, Canned> answers_;
  std::string host_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::string> keys_;
};

}  // namespace mcp_test
