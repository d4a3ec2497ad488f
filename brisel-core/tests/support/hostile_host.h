// A download host on 127.0.0.1 that answers every request in a way meant to hold its caller for
// ever: interim answers one after another and never a final one, a final head and then one body
// byte now and then, or a head and then nothing. Each connection is served on a thread of its own
// until the host goes.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "support/loopback_server.h"

namespace brisel_core::test_support {

class HostileHost {
 public:
  enum class Kind {
    InterimFlood,     // "HTTP/1.1 100 Continue" every `every`, nothing else
    Drip,             // a 200 head announcing a megabyte, then one byte every `every`
    HeadThenSilence,  // a 200 head announcing a kilobyte, then nothing
    Silent,           // reads the request and never answers
  };

  explicit HostileHost(Kind kind, std::chrono::milliseconds every = std::chrono::milliseconds(100));

  std::string base_url() const;
  std::string url(std::string_view path = "/file") const;
  // Connections accepted so far.
  std::size_t connections() const { return server_.connections(); }

 private:
  void serve(int fd, const std::atomic<bool>& stopping) const;
  bool pause(const std::atomic<bool>& stopping) const;  // waits `every_`; false once the host is going

  Kind kind_;
  std::chrono::milliseconds every_;
  LoopbackServer server_;  // last: its handlers read the members above
};

// "interim answers", "a byte now and then", "a head and then nothing", "no answer".
std::string describe(HostileHost::Kind kind);

}  // namespace brisel_core::test_support
