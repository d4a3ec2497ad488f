// Record on a banner whose start is refused: the user is told why on the desktop at once, and a
// start refused because a removal runs is offered again, by the same banner, once it has answered.
// The detector's banner and a calendar reminder's, on the detector's fixture; the removal is the
// erasure lock itself, which the recording's start looks at as the real one does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>

#include "audio/recording/recording_extras.h"
#include "meeting_detector/detector_fixture.h"
#include "settings/privacy/erasure_run.h"
#include "shell/notification_plugin.h"
#include "support/log_capture.h"

namespace app_lib::meeting_detector::test {
namespace {

namespace erasure = brisel_core::settings::privacy::erasure;
using test_support::eventually;

class SaidOnTheDesktop final : public shell::NotificationPlugin {
 public:
  std::expected<void, std::string> show(const shell::PluginNotification& n) override {
    std::lock_guard lock(mutex_);
    said_.push_back(n.title + ": " + n.body);
    return {};
  }
  std::string permission_state() override { return "granted"; }
  bool service_ready() override { return true; }
  std::vector<std::string> said() const {
    std::lock_guard lock(mutex_);
    return said_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> said_;
};

class BannerRefused : public DetectorTest {
 protected:
  void SetUp() override {
    DetectorTest::SetUp();
    ASSERT_TRUE(h_.app().state().manage<shell::NotificationPlugin>(desktop_));
    // The start refuses while a removal holds or is still to answer its lock, as the recording's does.
    RecordingCalls calls = *h_.app().state().get<RecordingCalls>();
    calls.start_with_meeting_and_platform = [start = calls.start_with_meeting_and_platform](shell::AppHandle& app, OptionalText meeting,
                                                                                           OptionalText platform) -> Outcome {
      if (!erasure::RUNNING.take_if_free([] {})) return std::unexpected(std::string(erasure::kWaitForErasure));
      return start(app, meeting, platform);
    };
    ASSERT_TRUE(h_.app().state().unmanage<RecordingCalls>());
    ASSERT_TRUE(h_.app().state().manage(std::make_shared<RecordingCalls>(std::move(calls))));
  }

  // The banner that offers `index`-th, by the detector (its Zoom window on screen) or by a reminder.
  void offer(bool detector) {
    if (detector) {
      show({zoom()});
      meeting_detector::start(h_.app());
      check();
      return;
    }
    const nlohmann::json link{{"id", "g-1"}, {"source", "google"}, {"attendees", {"p0@example.com"}}};
    reminder_ = std::async(std::launch::async, [this, link] {
      return notification::show_banner(h_.app(), "Standup starts in 5 minutes", "Google Meet call. Record from here.", "Standup", link,
                                       std::make_shared<TrackingSlot>(), MeetingPlatform::GoogleMeet);
    });
  }

  std::shared_ptr<SaidOnTheDesktop> desktop_ = std::make_shared<SaidOnTheDesktop>();
  std::future<std::expected<void, std::string>> reminder_;
};

// What the run's end finds decides whether the banner comes again: the detector's meeting window
// still on screen, or gone; a reminder's meeting; a recording the user started meanwhile.
TEST_F(BannerRefused, ARefusalDuringARemovalIsSaidAndTheBannerComesAgainOnceItHasAnswered) {
  struct Case {
    const char* what;
    bool detector;
    bool window_gone = false;
    bool recording_meanwhile = false;
    bool offered_again = true;
  };
  const Case cases[] = {
      {"the detector's meeting goes on", true},
      {"the detector's meeting window closed meanwhile", true, true, false, false},
      {"a reminder's meeting", false},
      {"a recording started meanwhile", false, false, true, false},
  };
  const std::string told =
      "Not recording yet: Wait until the erasure or deletion in progress ends. Brisel offers to record again once it has.";
  std::size_t banners_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::LogCapture log("info");
    const std::size_t said_before = desktop_->said().size();
    const auto started_before = recording_.started.load();
    std::optional<erasure::RunLock::Guard> run(erasure::RUNNING.lock());
    offer(c.detector);
    banners_.answer(banners_before, BannerAnswer::Record);
    ASSERT_TRUE(eventually([&] { return desktop_->said().size() == said_before + 1; }));
    EXPECT_EQ(desktop_->said().back(), told);
    EXPECT_EQ(recording_.started.load(), started_before) << "nothing starts while the removal runs";
    if (c.window_gone) show({editor()});
    if (c.recording_meanwhile) recording_.recording = true;
    // Once the run has let its lock go and answered, the same banner again, or nothing.
    run.reset();
    if (!c.offered_again) {
      ASSERT_TRUE(eventually([&] {
        return log.count("Meeting detector: the removal has answered; the meeting needs no offer to record any more") == 1;
      }));
      EXPECT_EQ(banners_.count(), banners_before + 1);
      recording_.recording = false;
      banners_before = banners_.count();
      continue;
    }
    ASSERT_TRUE(eventually([&] { return banners_.count() == banners_before + 2; }));
    EXPECT_EQ(banners_.shown()[banners_before + 1].title, banners_.shown()[banners_before].title);
    EXPECT_EQ(banners_.shown()[banners_before + 1].message,
              banners_.shown()[banners_before].message + "\nThe erasure or deletion has ended, so Record starts the recording now.");
    banners_.answer(banners_before + 1, BannerAnswer::Record);
    ASSERT_TRUE(eventually([&] { return recording_.started.load() == started_before + 1; }));
    if (c.detector) {
      ASSERT_TRUE(eventually([&] { return slot()->copy().has_value(); })) << "the detector tracks what its banner started";
      meeting_detector::stop(h_.app());
    } else {
      ASSERT_EQ(reminder_.get(), (std::expected<void, std::string>{}));
      auto link = audio::recording_extras::take_calendar_event(h_.app());
      ASSERT_TRUE(link) << "the recording is linked to the event";
      EXPECT_EQ((*link)["id"], "g-1");
    }
    EXPECT_EQ(desktop_->said().size(), said_before + 1);
    recording_.recording = false;
    banners_before = banners_.count();
  }
}

// Record pressed twice on the same banner while the removal runs (its meeting detected again)
// brings it back once; where the desktop's notification service has gone by the time the removal
// answers, the window says the offer could not come.
TEST_F(BannerRefused, ABannerRefusedTwiceComesBackOnceAndOneThatCannotComeIsSaidInTheWindow) {
  std::optional<erasure::RunLock::Guard> run(erasure::RUNNING.lock());
  for (std::size_t i = 0; i < 2; ++i) {
    offer(false);
    banners_.answer(i, BannerAnswer::Record);
    ASSERT_TRUE(eventually([&] { return desktop_->said().size() == i + 1; }));
    ASSERT_EQ(reminder_.get(), (std::expected<void, std::string>{}));
  }
  run.reset();
  ASSERT_TRUE(eventually([&] { return banners_.count() == 3; }));
  banners_.answer(2, BannerAnswer::NotNow);

  run.emplace(erasure::RUNNING.lock());
  offer(false);
  banners_.answer(3, BannerAnswer::Record);
  ASSERT_TRUE(eventually([&] { return desktop_->said().size() == 3; }));
  banners_.go_away("The name org.freedesktop.Notifications was not provided by any .service files");
  const std::size_t told = h_.events().size();
  run.reset();
  ASSERT_TRUE(eventually([&] {
    const auto events = h_.events();
    return std::any_of(events.begin() + static_cast<std::ptrdiff_t>(told), events.end(),
                       [](const auto& e) { return e.name == "recording-start-refused" && e.payload["title"] == "Not recording"; });
  })) << "the window is told the offer could not come";
  EXPECT_EQ(banners_.count(), 4u);
  EXPECT_EQ(recording_.started.load(), 0);
}

// Any other refusal is said as it is.
TEST_F(BannerRefused, AnotherRefusalIsSaidAsItIs) {
  recording_.start_error = "Recording already in progress";
  offer(true);
  banners_.answer(0, BannerAnswer::Record);
  ASSERT_TRUE(eventually([&] { return desktop_->said().size() == 1; }));
  EXPECT_EQ(desktop_->said()[0], "The recording did not start: Recording already in progress");
  // And in the window.
  const auto told = h_.wait_for_event("recording-start-refused");
  ASSERT_TRUE(told);
  EXPECT_EQ(told->payload, (nlohmann::json{{"title", "The recording did not start"}, {"body", "Recording already in progress"}}));
}

}  // namespace
}  // namespace app_lib::meeting_detector::test
