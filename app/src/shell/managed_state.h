// Process-wide objects looked up by their type, registered once each. Commands borrow them; an
// object registered late (the database holder) is simply absent until then.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace app_lib::shell {

class ManagedState {
 public:
  // Registers `value` under its type; false (and nothing changes) when that type is registered.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    return objects_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The object registered for T, or null.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Removes the object registered for T; true when there was one.
  template <typename T>
  bool unmanage() {
    std::unique_lock lock(mutex_);
    return objects_.erase(std::type_index(typeid(T))) > 0;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace app_lib::shell

namespace app_lib::shell {

// A managed slot that an area fills when its object starts and empties when it stops.
// A process-wide folder that start-up fills and its area reads.
struct FolderSlot {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;

  void set(std::filesystem::path folder) {
    std::lock_guard lock(mutex);
    path = std::move(folder);
  }
  std::optional<std::filesystem::path> get() {
    std::lock_guard lock(mutex);
    return path;
  }
};

template <typename T>
struct SharedSlot {
  std::shared_mutex lock;
  std::shared_ptr<T> value;
};

}  // namespace app_lib::shell
