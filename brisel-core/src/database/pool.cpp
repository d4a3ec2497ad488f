#include "database/pool.h"

#include <algorithm>
#include <vector>

#include "log/log.h"

namespace brisel_core::database {
namespace {
constexpr auto kPoolTarget = "brisel_core::database::pool";
using Clock = std::chrono::steady_clock;
}  // namespace

void PooledConnection::give_back() {
  if (pool_ && connection_) pool_->give_back(std::move(connection_), created_);
  pool_.reset();
}

PooledConnection::~PooledConnection() { give_back(); }

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  // The connection held until now goes back first; dropping it would close it without freeing
  // its slot, and the pool would count it as borrowed for ever.
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    created_ = other.created_;
  }
  return *this;
}

DbResult<std::shared_ptr<Pool>> Pool::open(std::string path, PoolOptions options) {
  auto pool = std::make_shared<Pool>(std::move(path), std::move(options));
  auto first = pool->acquire();
  if (!first) return std::unexpected(first.error());
  // The timer holds no reference of its own: the pool's destructor stops and joins it.
  pool->reaper_ = std::thread([raw = pool.get()] { raw->reap_idle(); });
  return pool;
}

Pool::~Pool() {
  stop_reaper();
}

bool Pool::expired(const Idle& entry, Clock::time_point now) const {
  return now - entry.created >= options_.max_lifetime || now - entry.idle_since >= options_.idle_timeout;
}

void Pool::reap_idle() {
  std::unique_lock lock(mutex_);
  while (!stopping_ && !closed_) {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Connection>> closing;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (!expired(*it, now)) {
        ++it;
        continue;
      }
      closing.push_back(std::move(it->connection));
      it = idle_.erase(it);
      release_slot_locked();
    }
    if (!closing.empty()) {
      // Closing a connection may wait on the file; never with the lock held.
      lock.unlock();
      closing.clear();
      lock.lock();
      continue;
    }
    if (idle_.empty()) {
      reaper_wake_.wait(lock, [&] { return stopping_ || closed_ || !idle_.empty(); });
      continue;
    }
    auto next = Clock::time_point::max();
    for (const auto& entry : idle_) {
      next = std::min({next, entry.idle_since + options_.idle_timeout, entry.created + options_.max_lifetime});
    }
    reaper_wake_.wait_until(lock, next);
  }
}

void Pool::stop_reaper() {
  std::thread reaper;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    reaper = std::move(reaper_);
  }
  reaper_wake_.notify_all();
  if (reaper.joinable() && reaper.get_id() != std::this_thread::get_id()) reaper.join();
  else if (reaper.joinable()) reaper.detach();
}

DbResult<PooledConnection> Pool::hand_out(Idle entry, Clock::time_point start) {
  const auto waited = Clock::now() - start;
  if (waited > options_.slow_acquire) {
    log::warn(kPoolTarget, "A database connection took {} ms to become available",
              std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  }
  return PooledConnection(shared_from_this(), std::move(entry.connection), entry.created);
}

DbResult<PooledConnection> Pool::open_new(std::unique_lock<std::mutex>& lock, Clock::time_point start) {
  // The slot is counted already; the open itself runs without the lock.
  lock.unlock();
  auto connection = Connection::open(path_, options_.connection);
  lock.lock();
  if (!connection) {
    release_slot_locked();
    return std::unexpected(connection.error());
  }
  lock.unlock();
  return hand_out(Idle{std::move(*connection), Clock::now(), Clock::now()}, start);
}

DbResult<PooledConnection> Pool::acquire() {
  const auto start = Clock::now();
  const auto deadline = start + options_.acquire_timeout;
  std::unique_lock lock(mutex_);
  if (closed_) return std::unexpected(DbError::pool_closed());

  // Nobody is ahead: take an idle connection that is still fit, or open one while below the cap.
  if (waiters_.empty()) {
    while (!idle_.empty()) {
      Idle entry = std::move(idle_.front());
      idle_.pop_front();
      if (!expired(entry, Clock::now()) && entry.connection->ping()) {
        lock.unlock();
        return hand_out(std::move(entry), start);
      }
      --open_;
    }
    if (open_ < options_.max_connections) {
      ++open_;
      return open_new(lock, start);
    }
  }

  // Otherwise wait in line: connections coming back go to the first in line.
  Waiter me;
  waiters_.push_back(&me);
  me.ready.wait_until(lock, deadline, [&] { return me.handed || me.may_open || closed_; });
  if (me.handed) {
    Idle entry = std::move(*me.handed);
    lock.unlock();
    return hand_out(std::move(entry), start);
  }
  if (me.may_open) return open_new(lock, start);
  std::erase(waiters_, &me);
  if (closed_) return std::unexpected(DbError::pool_closed());
  return std::unexpected(DbError::pool_timed_out());
}

void Pool::release_slot_locked() {
  --open_;
  if (!closed_ && !waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    ++open_;
    next->may_open = true;
    next->ready.notify_one();
  }
  returned_.notify_all();
}

void Pool::give_back(std::unique_ptr<Connection> connection, Clock::time_point created) {
  // Declared before the lock, so that a connection to close is closed after it is released.
  std::unique_ptr<Connection> to_close;
  std::lock_guard lock(mutex_);
  if (closed_) {
    to_close = std::move(connection);
    --open_;
    returned_.notify_all();
    return;
  }
  Idle entry{std::move(connection), created, Clock::now()};
  if (Clock::now() - created >= options_.max_lifetime) {
    // Past its lifetime: closed here, and its slot lets the first waiter open a fresh one.
    to_close = std::move(entry.connection);
    release_slot_locked();
    return;
  }
  if (!waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->handed = std::move(entry);
    next->ready.notify_one();
    return;
  }
  idle_.push_front(std::move(entry));
  reaper_wake_.notify_one();
}

void Pool::close() {
  std::deque<Idle> closing;
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    for (Waiter* w : waiters_) w->ready.notify_one();
    waiters_.clear();
    closing.swap(idle_);
    open_ -= closing.size();
    reaper_wake_.notify_all();
    // Connections still borrowed are closed as they come back.
    returned_.wait(lock, [&] { return open_ == 0; });
  }
  stop_reaper();
}

bool Pool::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Pool::size() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Pool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace brisel_core::database
