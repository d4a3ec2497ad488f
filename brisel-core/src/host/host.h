// What the core library needs of the desktop shell while it runs work of its own: telling the
// pages about an event, the application data folder, and a thread to run long work on. Shared
// between threads; the shell's implementation holds only a copy of its application handle.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brisel_core::host {

class Host {
 public:
  virtual ~Host() = default;
  // Delivers the event to the pages; a failed delivery is not reported.
  virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
  // The application data folder; the empty path when it cannot be determined.
  virtual std::filesystem::path app_data_dir() const = 0;
  // Runs `work` detached on a thread that may wait (model calls, the database); nobody joins it.
  virtual void spawn_blocking(std::function<void()> work) = 0;
};

}  // namespace brisel_core::host
