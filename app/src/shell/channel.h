// Unbounded channels: many senders, one receiver. A send never waits for the receiver; the
// receiver learns that no more items can come once every sender is gone, after it has taken
// everything that was sent before.
//
//   auto [tx, rx] = shell::unbounded_channel<AudioChunk>();
//   tx.send(chunk);                       // false once the receiver is gone
//   auto item = rx.recv_for(50ms);        // an item, a time-out or the end
//   tx.wait_for_room(100, 2s);            // a producer that can run far ahead paces itself
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace app_lib::shell {

namespace channel_detail {

template <typename T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable taken;  // the receiver took an item, or went
  std::deque<T> items;
  std::uint64_t taken_count = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace channel_detail

template <typename T>
class Receiver;

// One sending end. Copies count as further senders; the channel ends when the last one goes.
template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) { attach(); }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `item`; false (and the item dropped) when the receiver is gone.
  bool send(T item) const {
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive) return false;
      shared_->items.push_back(std::move(item));
    }
    shared_->ready.notify_one();
    return true;
  }

  // Waits until at most `limit` items are queued or the receiver is gone. False when the receiver
  // took nothing for `patience`: it is stuck, and the caller decides whether to go on without it.
  bool wait_for_room(std::size_t limit, std::chrono::steady_clock::duration patience) const {
    std::unique_lock lock(shared_->mutex);
    while (shared_->receiver_alive && shared_->items.size() > limit) {
      const std::uint64_t seen = shared_->taken_count;
      if (!shared_->taken.wait_for(lock, patience, [&] { return !shared_->receiver_alive || shared_->taken_count != seen; })) return false;
    }
    return true;
  }

  // Items sent and not yet taken.
  std::size_t queued() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->items.size();
  }

  // Whether the receiver is gone, so that sends can no longer arrive.
  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) { attach(); }

  void attach() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void detach() {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->ready.notify_all();
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// What a bounded wait found.
struct TimedOut {};
struct Closed {};

// The receiving end; moved, never copied. Dropping it makes every later send fail.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item; nothing once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [&] { return !shared_->items.empty() || shared_->senders == 0; });
    return take(lock);
  }

  // The next item, TimedOut when none came within `timeout`, Closed once every sender is gone and
  // the queue is empty.
  std::variant<T, TimedOut, Closed> recv_for(std::chrono::steady_clock::duration timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }
  std::variant<T, TimedOut, Closed> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(shared_->mutex);
    const bool woke = shared_->ready.wait_until(lock, deadline, [&] { return !shared_->items.empty() || shared_->senders == 0; });
    if (!woke) return TimedOut{};
    if (auto item = take(lock)) return std::move(*item);
    return Closed{};
  }

  // The next item if one is queued now.
  std::optional<T> try_recv() {
    std::unique_lock lock(shared_->mutex);
    return take(lock);
  }

  // Items waiting to be taken.
  std::size_t queued() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->items.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (shared_->items.empty()) return std::nullopt;
    T item = std::move(shared_->items.front());
    shared_->items.pop_front();
    ++shared_->taken_count;
    shared_->taken.notify_all();
    return item;
  }

  // Items still queued are destroyed here, outside the senders' way.
  void close() {
    if (!shared_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      dropped.swap(shared_->items);
    }
    shared_->taken.notify_all();
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace app_lib::shell
