/*
 * Counts admitted requests in one fixed window under a mutex, so that concurrent callers share a
 * single budget.
 */
#include "local_api/rate_limit.h"

namespace app_lib::local_api::rate_limit {

RateLimiterState::RateLimiterState(RateLimitSettings settings) : settings_(std::move(settings)), window_start_(now()) {}

std::chrono::steady_clock::time_point RateLimiterState::now() const {
  return settings_.clock ? settings_.clock->now() : brisel_core::sync::system_clock()->now();
}

bool RateLimiterState::check() {
  std::lock_guard lock(mutex_);
  const auto at = now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(at - window_start_).count();
  // With the default 60, 59.9 s truncates to 59 and stays in the window; 60 s opens a new one.
  if (static_cast<std::uint64_t>(elapsed) >= settings_.window_secs) {
    window_start_ = at;
    count_ = 0;
  }
  if (count_ >= settings_.max_requests) return false;
  ++count_;
  return true;
}

}  // namespace app_lib::local_api::rate_limit
