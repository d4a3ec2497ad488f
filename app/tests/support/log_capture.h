// Collects what the code under test logs, for as long as it lives.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/scope.h"

namespace app_lib::test_support {

class LogCapture {
 public:
  explicit LogCapture(const char* filter = "info")
      : scope_(filter, [this](brisel_core::log::Level, std::string_view, std::string_view message) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(message);
        }) {}

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), text));
  }
  std::size_t count_starting(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  // Last, so that it ends first: no line reaches the sink once the lines are gone.
  brisel_core::log::Scope scope_;
};

}  // namespace app_lib::test_support
