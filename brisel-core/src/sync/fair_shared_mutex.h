// A read-write lock that serves a waiting writer before readers that arrive after it, so a
// steady stream of readers (recognitions) can never keep a writer (a model swap) waiting forever.
// Usable with std::shared_lock and std::unique_lock. Not recursive: a thread that holds it must
// not take it again, not even for reading.
#pragma once

#include <condition_variable>
#include <mutex>

namespace brisel_core::sync {

class FairSharedMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    ++writers_waiting_;
    changed_.wait(guard, [this] { return !writer_active_ && readers_ == 0; });
    --writers_waiting_;
    writer_active_ = true;
  }
  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (writer_active_ || readers_ > 0) return false;
    writer_active_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      writer_active_ = false;
    }
    changed_.notify_all();
  }

  void lock_shared() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return !writer_active_ && writers_waiting_ == 0; });
    ++readers_;
  }
  bool try_lock_shared() {
    std::lock_guard guard(mutex_);
    if (writer_active_ || writers_waiting_ > 0) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard guard(mutex_);
      last = --readers_ == 0;
    }
    if (last) changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned readers_ = 0;
  unsigned writers_waiting_ = 0;
  bool writer_active_ = false;
};

}  // namespace brisel_core::sync
