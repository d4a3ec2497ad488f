// The detector on the shared manual clock, with a scripted window list, a banner service the test
// answers, and a recording area that a start sets running and a stop ends.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "meeting_detector/detector.h"
#include "meeting_detector/scripted_banners.h"
#include "recording_session/recording_control.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_recording.h"
#include "sync/clock.h"

namespace app_lib::meeting_detector::test {

using namespace std::chrono_literals;

class DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& state = h_.app().state();
    ASSERT_TRUE(state.manage<brisel_core::sync::Clock>(clock_));
    ASSERT_TRUE(state.manage(meeting_detector::new_state()));
    ASSERT_TRUE(state.manage(std::make_shared<WindowSource>(WindowSource{[this] {
      std::lock_guard lock(mutex_);
      ++reads_;
      return windows_;
    }})));
    ASSERT_TRUE(state.manage(std::make_shared<BannerSeams>(
        BannerSeams{[this](const std::string& title, const std::string& message) { return banners_.present(title, message); }})));
    RecordingCalls calls = recording_.calls();
    auto start = calls.start_with_meeting_and_platform;
    calls.start_with_meeting_and_platform = [this, start](shell::AppHandle& app, OptionalText meeting, OptionalText platform) {
      auto started = start(app, meeting, platform);
      if (started) {
        std::lock_guard lock(mutex_);
        started_platforms_.push_back(platform.value_or("-"));
        recording_.recording = true;
      }
      return started;
    };
    auto stop = calls.stop;
    calls.stop = [this, stop](shell::AppHandle& app, std::string path) {
      auto stopped = stop(app, path);
      if (stopped) recording_.recording = false;
      return stopped;
    };
    ASSERT_TRUE(state.manage(std::make_shared<RecordingCalls>(std::move(calls))));
  }

  void TearDown() override {
    banners_.close_all();
    meeting_detector::stop(h_.app());
    // The banner tasks use this fixture's members: they end before the members go.
    h_.runtime().shutdown();
  }

  void show(std::vector<RawWindowInfo> windows) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

  // One check: the loop's next timer is due, time moves 5 s, and the check has run once the loop
  // has set its next timer.
  // The limit only ends a test gone wrong: a real recording's stop may take long on a loaded machine.
  void check() {
    ASSERT_TRUE(clock_->await_timers(1, std::chrono::seconds(120)));
    clock_->advance(kCheckInterval);
    ASSERT_TRUE(clock_->await_timers(1, std::chrono::seconds(120)));
  }
  void checks(int n) {
    for (int i = 0; i < n; ++i) check();
  }

  std::shared_ptr<TrackingSlot> slot() { return h_.app().state().get<detector::MeetingDetector>()->tracked(); }
  std::vector<std::string> started_platforms() {
    std::lock_guard lock(mutex_);
    return started_platforms_;
  }

  static RawWindowInfo zoom() { return {"zoom", "Zoom Meeting"}; }
  static RawWindowInfo teams() { return {"teams", "Design review | Microsoft Teams"}; }
  static RawWindowInfo editor() { return {"gedit", "notes.txt"}; }

  test_support::CommandHarness h_{[](ipc::CommandTable&) {}};
  std::shared_ptr<brisel_core::sync::ManualClock> clock_ = std::make_shared<brisel_core::sync::ManualClock>();
  test_support::FakeRecording recording_;
  ScriptedBanners banners_;
  mutable std::mutex mutex_;
  std::vector<RawWindowInfo> windows_;
  int reads_ = 0;
  std::vector<std::string> started_platforms_;
};

}  // namespace app_lib::meeting_detector::test
