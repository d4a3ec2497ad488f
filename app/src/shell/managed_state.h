// Process-wide objects looked up by their type, registered once each. Commands borrow them; an
// object registered late (the database holder) is simply absent until then. Any thread may read
// or register.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace app_lib::shell {

class ManagedState {
 public:
  // Registers `value` under its type. A type is registered once: a second registration is an
  // error and leaves the first in place.
  template <typename T>
  [[nodiscard]] std::expected<void, std::string> manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    if (!objects_.try_emplace(std::type_index(typeid(T)), std::move(value)).second) {
      return std::unexpected("state " + readable_name(typeid(T)) + " is already managed");
    }
    return {};
  }

  // The object registered for T, or null.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // The object registered for T, made and registered first (T's default) when there is none: for
  // an area's own per-application object, which exists from its first use. Two first uses may
  // race; the first registration stands and both are given it.
  template <typename T>
  std::shared_ptr<T> get_or_make() {
    if (auto found = get<T>()) return found;
    (void)manage(std::make_shared<T>());
    return get<T>();
  }

  // Removes the object registered for T; true when there was one.
  template <typename T>
  bool unmanage() {
    std::unique_lock lock(mutex_);
    return objects_.erase(std::type_index(typeid(T))) > 0;
  }

  static std::string readable_name(const std::type_info& type) {
    int status = 0;
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && readable ? readable : type.name();
    std::free(readable);
    return name;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

// A folder that start-up fills and its area reads.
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
  void clear() {
    std::lock_guard lock(mutex);
    path.reset();
  }
};

}  // namespace app_lib::shell
