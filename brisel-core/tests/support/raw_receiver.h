// A webhook receiver on 127.0.0.1 that keeps each request byte for byte as it arrived (header
// order and spelling included) and answers from a script: reply i for request i, the last one for
// every request after it. Each connection is served on a thread of its own, kept alive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_server.h"

namespace brisel_core::test_support {

class RawReceiver {
 public:
  struct Reply {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body{};
    // Sent after `body` in 1 MiB pieces of 'x', never held whole: a receiver that answers at length.
    std::uint64_t filler_bytes = 0;
    // How long the receiver keeps the sender waiting before it answers; the receiver's end stops it.
    std::chrono::milliseconds delay{0};
  };
  struct Received {
    std::string head;  // request line and headers, as sent
    std::string body;
    // The value of the first header `name` (case-insensitive); empty when there is none.
    std::string header(std::string_view name) const;
    // The header names in the order they came.
    std::vector<std::string> header_names() const;
  };

  explicit RawReceiver(std::vector<Reply> script);
  ~RawReceiver();
  RawReceiver(const RawReceiver&) = delete;
  RawReceiver& operator=(const RawReceiver&) = delete;

  std::string url(std::string_view path = "/hook") const;
  std::vector<Received> requests() const;
  // Connections accepted so far.
  std::size_t connections() const;
  // Waits in real time, up to `limit`, for `count` requests to have arrived.
  bool await_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  void serve(int fd, const std::atomic<bool>& stopping);
  Reply reply_for(std::size_t index) const;

  std::vector<Reply> script_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Received> received_;
  LoopbackServer server_;  // last: its handlers use the members above
};

}  // namespace brisel_core::test_support
