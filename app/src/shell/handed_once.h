// A value one part of the application leaves for another to take once (a file opened with the
// program, the last stop's payload, the start-up's problem notice). A module keeps its own kind,
// `struct Mine : HandedOnce<T> {}`, in the application's managed state, which is keyed by type.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace app_lib::shell {

template <typename T>
class HandedOnce {
 public:
  // Leaves `value`, in place of one not taken yet.
  void put(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // What was left, if anything; nothing is left after.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }
  // Drops what was left when `gone` says so of it.
  template <typename Gone>
  void drop_if(Gone&& gone) {
    std::lock_guard lock(mutex_);
    if (value_ && gone(*value_)) value_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace app_lib::shell
