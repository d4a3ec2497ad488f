// One fixed-window request limit for the whole server, every client and route alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "sync/clock.h"

namespace app_lib::local_api::rate_limit {

struct RateLimitSettings {
  std::uint64_t window_secs = 60;
  std::uint32_t max_requests = 120;
  std::shared_ptr<brisel_core::sync::Clock> clock;  // null: the process-wide clock
};

class RateLimiterState {
 public:
  // The first window starts now.
  explicit RateLimiterState(RateLimitSettings settings = {});

  // Admits one request, or refuses it. A window lasts whole seconds: a new one starts at the
  // first request that arrives `window_secs` or more after the current one began. Refused
  // requests are not counted. Takes the lock for a few instructions only and allocates nothing.
  bool check();

 private:
  std::chrono::steady_clock::time_point now() const;

  const RateLimitSettings settings_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_;
  std::uint32_t count_ = 0;
};

}  // namespace app_lib::local_api::rate_limit
