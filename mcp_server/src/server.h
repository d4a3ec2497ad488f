// brisel-mcp's side of the Model Context Protocol over standard input and output: JSON-RPC 2.0,
// one message per line, the handshake, and the three tools. Standard output carries protocol
// messages only; everything else goes to standard error.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <functional>
#include <istream>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "api_client.h"

namespace brisel_mcp {

inline constexpr std::string_view kServerName = "brisel-mcp";
inline constexpr std::string_view kServerVersion = "0.4.3";
inline constexpr std::string_view kInstructions = "Read-only access to Brisel meetings, transcripts, and summaries via the local REST API.";
inline constexpr std::array<std::string_view, 5> kKnownRevisions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
inline constexpr std::string_view kDefaultRevision = "2025-11-25";
// The longest message line read; a longer one is answered as an Invalid Request and dropped.
inline constexpr std::size_t kMaxLineBytes = 4u << 20;

// The threads tool calls run on, so that calls overlap and a slow one holds up no other.
class WorkerPool {
 public:
  // Throws std::system_error when a thread cannot be started.
  explicit WorkerPool(unsigned threads);
  // Finishes queued work, then joins.
  ~WorkerPool();
  void post(std::function<void()> work);
  // Returns once nothing is queued or running.
  void wait_idle();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  unsigned busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Serves one connection: lines from `in`, messages to `out`. Returns the exit status: 0 when the
// client closed its input after the handshake, 1 (with "Error: ..." on standard error) when the
// handshake did not complete or reading failed. When writing to `out` fails (the assistant closed
// its end), it writes "Error: ..." to standard error and ends the process with status 1.
int serve(const Brisel& api, WorkerPool& pool, std::istream& in, std::FILE* out);

}  // namespace brisel_mcp
