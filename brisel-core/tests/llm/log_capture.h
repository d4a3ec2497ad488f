// Collects what one module logs while a test runs.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "log/scope.h"

namespace brisel_core::llm::test {

class LogCapture {
 public:
  explicit LogCapture(std::string target)
      : target_(std::move(target)), scope_("info", [this](log::Level level, std::string_view target, std::string_view message) {
          if (target != target_) return;
          std::lock_guard lock(mutex_);
          lines_.push_back(std::string(log::level_name(level)) + " " + std::string(message));
        }) {}

  // "warn Some message", in order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::string target_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  log::Scope scope_;  // last, so that it ends first
};

}  // namespace brisel_core::llm::test
