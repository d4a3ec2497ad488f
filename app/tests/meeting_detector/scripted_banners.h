// A banner service whose banners stay open until the test answers them, for the detector's and
// the reminders' tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "meeting_detector/notification.h"

namespace app_lib::meeting_detector::test {

using namespace std::chrono_literals;

// A banner service whose banners stay open until the test answers them (or the fixture ends).
class ScriptedBanners {
 public:
  struct Shown {
    std::string title, message;
  };

  std::expected<BannerAnswer, std::string> present(const std::string& title, const std::string& message) {
    std::unique_lock lock(mutex_);
    if (gone_) return std::unexpected(*gone_);
    const std::size_t index = shown_.size();
    shown_.push_back({title, message});
    answers_.emplace_back();
    changed_.notify_all();
    changed_.wait(lock, [&] { return answers_[index].has_value() || closing_; });
    return answers_[index].value_or(BannerAnswer::NoAnswer);
  }

  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return shown_.size();
  }
  // Waits until banner `index` is on screen, then answers it.
  void answer(std::size_t index, BannerAnswer answer) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return shown_.size() > index; })) << "banner " << index << " never came";
    answers_[index] = answer;
    changed_.notify_all();
  }
  // The notification service is gone from the desktop: every banner fails with `why`.
  void go_away(std::string why) {
    std::lock_guard lock(mutex_);
    gone_ = std::move(why);
  }
  void close_all() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Shown> shown_;
  std::deque<std::optional<BannerAnswer>> answers_;
  bool closing_ = false;
  std::optional<std::string> gone_;
};

}  // namespace app_lib::meeting_detector::test
