// The order in which this process's connections to one database file write. SQLite lets one
// writer in at a time and makes the others poll on their busy time-out, which is not fair: under
// load a writer can lose every poll for the whole time-out while others keep winning. Writers of
// this process therefore wait here in order of arrival, and only the one whose turn it is asks
// SQLite for the write lock, so the busy time-out meets writers of other processes only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace brisel_core::database {

class WriteQueue;

// The right to write, held from before the write lock is asked for until the write ends; given
// back to the next in line when it goes out of scope. An empty turn holds nothing.
class WriteTurn {
 public:
  WriteTurn() = default;
  WriteTurn(WriteTurn&& other) noexcept;
  WriteTurn& operator=(WriteTurn&& other) noexcept;
  ~WriteTurn();

 private:
  friend class WriteQueue;
  explicit WriteTurn(std::shared_ptr<WriteQueue> queue) : queue_(std::move(queue)) {}
  void release();
  std::shared_ptr<WriteQueue> queue_;
};

class WriteQueue : public std::enable_shared_from_this<WriteQueue> {
 public:
  // The queue of the database file at `path` (an absolute path as SQLite names the file); every
  // connection of this process to that file gets the same one while any of them holds it.
  static std::shared_ptr<WriteQueue> for_file(const std::string& path);

  // Waits in line until `deadline`; nothing when the turn did not come by then. A thread that
  // already holds this queue's turn (a write on a second connection inside a transaction) gets
  // an empty turn at once: waiting for itself would never end, and SQLite's own time-out then
  // answers it as before.
  std::optional<WriteTurn> wait(std::chrono::steady_clock::time_point deadline);

 private:
  friend class WriteTurn;
  struct Waiter {
    std::condition_variable ready;
    std::thread::id thread;
    bool granted = false;
  };
  void release();

  std::mutex mutex_;
  bool taken_ = false;
  std::thread::id holder_;       // the thread that took the turn
  std::deque<Waiter*> waiters_;  // in order of arrival
};

}  // namespace brisel_core::database
