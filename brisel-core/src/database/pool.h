// The one pool of SQLite connections through which every part of the program reaches the
// database: a fixed most number of connections, a bounded wait, first come first served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "database/connection.h"

namespace brisel_core::database {

struct PoolOptions {
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{30'000};
  // An idle connection is closed this long after it came back, and any connection once it is
  // this old: checked at every hand-out and by the pool's own timer while connections are idle.
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  // A hand-out slower than this is logged.
  std::chrono::milliseconds slow_acquire{2'000};
  OpenOptions connection{};  // settings of every connection
};

class Pool;

// A connection borrowed from the pool; it goes back when this goes out of scope, or when another
// is assigned over it.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  friend class Pool;
  struct Slot;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> c, std::chrono::steady_clock::time_point created)
      : pool_(std::move(pool)), connection_(std::move(c)), created_(created) {}
  void give_back();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> connection_;
  std::chrono::steady_clock::time_point created_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the pool and one connection at once, so that a file that cannot be opened fails here.
  static DbResult<std::shared_ptr<Pool>> open(std::string path, PoolOptions options = {});

  // Waits for a connection (first come, first served) up to the acquire time-out.
  DbResult<PooledConnection> acquire();

  // Refuses new callers, waits for every borrowed connection to come back, then closes all.
  void close();
  bool is_closed() const;

  const std::string& path() const { return path_; }
  // Connections open now, borrowed or idle.
  std::size_t size() const;
  // Callers waiting in line for a connection now.
  std::size_t waiting() const;

  // Use open().
  Pool(std::string path, PoolOptions options) : path_(std::move(path)), options_(std::move(options)) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  friend class PooledConnection;
  struct Idle {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point idle_since;
  };
  // A caller waiting its turn: the pool hands it a connection, or the right to open one.
  struct Waiter {
    std::condition_variable ready;
    std::optional<Idle> handed;
    bool may_open = false;
  };
  void give_back(std::unique_ptr<Connection> connection, std::chrono::steady_clock::time_point created);
  // Called with the lock held after a connection closed: lets the first waiter open another.
  void release_slot_locked();
  DbResult<PooledConnection> open_new(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point start);
  DbResult<PooledConnection> hand_out(Idle entry, std::chrono::steady_clock::time_point start);
  bool expired(const Idle& entry, std::chrono::steady_clock::time_point now) const;
  // The timer that closes idle connections when their time is up; runs until the pool closes.
  void reap_idle();
  void stop_reaper();

  const std::string path_;
  const PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;  // wakes close() as borrowed connections come back
  std::deque<Idle> idle_;
  std::deque<Waiter*> waiters_;  // in order of arrival
  std::size_t open_ = 0;  // idle plus borrowed
  bool closed_ = false;
  bool stopping_ = false;                   // the reaper is asked to end
  std::condition_variable reaper_wake_;     // a connection became idle, or the pool is ending
  std::thread reaper_;
};

}  // namespace brisel_core::database
