// The monitor loop on the manual clock: when banners come, what "Record" starts, and which
// recordings the loop stops.
#include <optional>

#include "preferences/app_preferences.h"
#include "meeting_detector/detector_fixture.h"
#include "shell/store.h"
#include "support/log_capture.h"

namespace app_lib::meeting_detector::test {
namespace {

using test_support::eventually;

// The loop keeps looking while a banner is open: no banner here is answered, so the first still
// waits when the second comes. A window that stays is offered once, and only two checks in a row
// without a meeting make the loop forget it.
TEST_F(DetectorTest, OneBannerPerStayingWindowAndAnotherAfterTwoEmptyChecks) {
  show({editor(), zoom()});
  meeting_detector::start(h_.app());
  // The clock may move only once the loop has set its timer. A timer set after the advance would
  // count its 5 s from the later time, and the 4900 ms + 100 ms steps would miss it.
  ASSERT_TRUE(clock_->await_timers(1));
  clock_->advance(4900ms);
  EXPECT_EQ(reads(), 0) << "no check before 5 s";
  clock_->advance(100ms);
  ASSERT_TRUE(clock_->await_timers(1));
  // A finished check doesn't mean the banner is up: it is presented apart from the loop, so its
  // coming is waited for.
  ASSERT_TRUE(eventually([&] { return banners_.count() == 1; }));
  EXPECT_EQ(banners_.shown()[0].title, "Zoom meeting detected");
  EXPECT_EQ(banners_.shown()[0].message, "Zoom");

  checks(3);  // the window stays
  show({});
  check();  // one empty check is not enough to forget it
  show({zoom()});
  checks(2);
  EXPECT_EQ(banners_.count(), 1u);

  // The editor is no meeting, so these two checks count as empty just as an empty list would.
  show({editor()});
  checks(2);
  show({zoom()});
  check();
  EXPECT_TRUE(eventually([&] { return banners_.count() == 2; }));
}

// The first meeting window in the list decides the platform, and a change of platform raises a
// banner with no empty check between. Zoom, Teams, Zoom gives three banners although both windows
// are listed throughout.
TEST_F(DetectorTest, TheEarlierWindowDecidesAndASwapRaisesTheOther) {
  show({zoom(), teams()});
  meeting_detector::start(h_.app());
  check();
  // Each banner is awaited before the next swap, since the order of `shown()` is the order in
  // which the banners were presented.
  ASSERT_TRUE(eventually([&] { return banners_.count() == 1; }));
  show({teams(), zoom()});
  check();
  ASSERT_TRUE(eventually([&] { return banners_.count() == 2; }));
  show({zoom(), teams()});
  check();
  ASSERT_TRUE(eventually([&] { return banners_.count() == 3; }));
  const auto shown = banners_.shown();
  EXPECT_EQ(shown[0].title, "Zoom meeting detected");
  EXPECT_EQ(shown[1].title, "Microsoft Teams meeting detected");
  EXPECT_EQ(shown[1].message, "Design review");
  EXPECT_EQ(shown[2].title, "Zoom meeting detected");
}

TEST_F(DetectorTest, NoBannerWhileARecordingRunsAndTheLoopNeverStopsIt) {
  // Setting the flag directly leaves the tracking slot empty, which is how a recording that no
  // banner started looks to the loop.
  recording_.recording = true;  // started from the pages
  show({zoom()});
  meeting_detector::start(h_.app());
  checks(2);
  show({});
  // One check more than the three misses that end a banner's recording.
  checks(4);
  EXPECT_EQ(banners_.count(), 0u);
  EXPECT_TRUE(recording_.stops.empty());
}

TEST_F(DetectorTest, RecordStartsTheMeetingAndTheThirdMissStopsIt) {
  show({teams()});
  meeting_detector::start(h_.app());
  check();
  banners_.answer(0, BannerAnswer::Record);
  // The slot is filled after the start has succeeded, on the banner's side, so the test waits for
  // it before it moves the clock on.
  ASSERT_TRUE(eventually([&] { return slot()->copy().has_value(); }));
  EXPECT_EQ(recording_.starts, std::vector<std::string>{"defaults Design review"});
  EXPECT_EQ(started_platforms(), std::vector<std::string>{"microsoft-teams"});
  EXPECT_EQ(slot()->copy()->platform, MeetingPlatform::MicrosoftTeams);

  checks(2);  // the window stays
  // Both windows count as misses: only the tracked platform matters, so Zoom doesn't keep a Teams
  // recording going, and "Meetings" is a section of Teams rather than a call.
  show({zoom(), {"teams", "Meetings | Microsoft Teams"}});  // another platform, and Teams without a call
  checks(2);
  EXPECT_TRUE(recording_.stops.empty());
  // The third miss in a row. `check()` returns once the loop has set its next timer, so the stop
  // has been made and can be read without waiting.
  check();
  ASSERT_EQ(recording_.stops.size(), 1u);
  const std::filesystem::path path = recording_.stops[0];
  EXPECT_EQ(path.parent_path(), h_.data_dir());
  EXPECT_TRUE(path.filename().string().starts_with("recording-")) << path;
  EXPECT_EQ(path.extension(), ".wav");
  auto complete = h_.wait_for_event("recording-stop-complete");
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->payload, true);
  EXPECT_FALSE(slot()->copy());
}

TEST_F(DetectorTest, AFailedAutomaticStopIsNotTriedAgain) {
  show({zoom()});
  meeting_detector::start(h_.app());
  check();
  banners_.answer(0, BannerAnswer::Record);
  ASSERT_TRUE(eventually([&] { return slot()->copy().has_value(); }));
  // A failed stop leaves the fixture's `recording` flag true, so checks four to six still see a
  // recording running and the loop must hold back by itself.
  recording_.stop_error = "Stop failed";
  show({});
  checks(6);
  EXPECT_EQ(recording_.stops.size(), 1u);
  // With a wait of 0 ms this looks only at events already sent.
  EXPECT_FALSE(h_.wait_for_event("recording-stop-complete", 0ms));
}

TEST_F(DetectorTest, RecordWhileRecordingLeavesTheRecordingAndTheSlotAlone) {
  show({zoom()});
  meeting_detector::start(h_.app());
  check();
  ASSERT_TRUE(eventually([&] { return banners_.count() == 1; }));
  // The pages start a recording while the banner is open; "Record" then fails to start.
  recording_.recording = true;
  recording_.start_error = "Recording already in progress";
  test_support::LogCapture log("warn");
  banners_.answer(0, BannerAnswer::Record);
  // The warning shows that the answer has been dealt with. Looking at the slot earlier would find
  // it empty whatever the start did.
  ASSERT_TRUE(eventually([&] {
    return log.count("Meeting detector: failed to start recording from notification: Recording already in progress") == 1;
  }));
  EXPECT_FALSE(slot()->copy());
  show({});
  checks(4);
  EXPECT_TRUE(recording_.stops.empty());
}

TEST_F(DetectorTest, ARecordingStartedRightAfterTheBannersOneStoppedIsNeverStopped) {
  show({zoom()});
  meeting_detector::start(h_.app());
  check();
  banners_.answer(0, BannerAnswer::Record);
  ASSERT_TRUE(eventually([&] { return slot()->copy().has_value(); }));
  // Between two checks the pages stop the banner's recording and start another: the loop never
  // sees a check without a recording.
  ++recording_.started;
  // To the loop a recording has been running all along; only the count of starts has moved, from 1
  // to 2. That count tells the new recording from the banner's.
  show({});
  checks(5);
  EXPECT_TRUE(recording_.stops.empty());
  // The slot is emptied though nothing was stopped, so later checks have nothing left to end.
  EXPECT_FALSE(slot()->copy());
}

TEST_F(DetectorTest, NotNowAndNoAnswerDoNothing) {
  show({zoom()});
  meeting_detector::start(h_.app());
  check();
  banners_.answer(0, BannerAnswer::NotNow);
  // Zoom staying on screen would raise no second banner, so another platform is shown to get one.
  show({teams()});
  check();
  banners_.answer(1, BannerAnswer::NoAnswer);
  checks(1);
  EXPECT_TRUE(recording_.starts.empty());
}

TEST_F(DetectorTest, StartTwiceRunsOneLoopAndStopWithoutALoopLogsNothing) {
  test_support::LogCapture log("debug");
  meeting_detector::stop(h_.app());
  EXPECT_EQ(log.count_starting("Meeting detector"), 0u);

  meeting_detector::start(h_.app());
  meeting_detector::start(h_.app());
  EXPECT_EQ(log.count("✅ Meeting detector started"), 1u);
  EXPECT_EQ(log.count("Meeting detector already running"), 1u);
  ASSERT_TRUE(clock_->await_timers(1));
  // Each loop keeps one timer pending, so a second loop would show here as two, and as two reads
  // after the check.
  EXPECT_EQ(clock_->pending_timers(), 1u);
  check();
  EXPECT_EQ(reads(), 1);

  meeting_detector::stop(h_.app());
  EXPECT_EQ(log.count("Meeting detector received stop signal"), 1u);
  EXPECT_EQ(log.count("Meeting detector stopped"), 1u);
  // Read without waiting: by the time `stop` returns, the loop has ended and taken its timer with
  // it.
  EXPECT_EQ(clock_->pending_timers(), 0u);
}

TEST_F(DetectorTest, RecordOnABannerLeftOpenAfterStopFillsTheSlotTheNextLoopWatches) {
  show({zoom()});
  meeting_detector::start(h_.app());
  check();
  ASSERT_TRUE(eventually([&] { return banners_.count() == 1; }));
  // Stopping ends the loop but not the open banner, which still waits for its answer.
  meeting_detector::stop(h_.app());

  banners_.answer(0, BannerAnswer::Record);
  ASSERT_TRUE(eventually([&] { return slot()->copy().has_value(); }));
  EXPECT_EQ(recording_.starts.size(), 1u);

  meeting_detector::start(h_.app());
  show({});
  // The slot outlives the loops, so the new loop finds the recording started between them and
  // counts its own three misses.
  checks(3);
  EXPECT_EQ(recording_.stops.size(), 1u);
}

TEST_F(DetectorTest, MissingTitlesWarnOncePerRun) {
  test_support::LogCapture log("warn");
  // A window without a title matches no platform, so even the Zoom owner raises no banner.
  show({{"zoom", std::nullopt}, {"gedit", std::nullopt}});
  meeting_detector::start(h_.app());
  checks(3);
  meeting_detector::stop(h_.app());
  meeting_detector::start(h_.app());
  checks(2);
  // One warning for each run, not for each check: three checks and then two give 2, not 5.
  EXPECT_EQ(log.count_starting("Meeting detector: window titles are unavailable"), 2u);
  EXPECT_EQ(banners_.count(), 0u);
}

// An application that ends while its detector's check is due: the check falls due after the end
// and is let go, and the loop ends; no window is read for an application that has gone, though
// the run time it ran on lives on.
TEST_F(DetectorTest, ACheckDueWhenTheApplicationEndsIsLetGo) {
  // The runtime is declared before the application and so outlives it, while the `optional` lets
  // the test end the application at a chosen moment.
  const auto root = test_support::scratch_folder("detector-end");
  shell::Runtime runtime;
  std::optional<shell::AppHandle> ending{std::in_place, runtime, shell::AppPaths{.data = root / "data", .cache = root / "cache"}};
  auto& state = ending->state();
  ASSERT_TRUE(state.manage<brisel_core::sync::Clock>(clock_));
  ASSERT_TRUE(state.manage(meeting_detector::new_state()));
  // The fixture's own window source is shared, so a read made for this application would show in
  // `reads()`.
  ASSERT_TRUE(state.manage(h_.app().state().get<WindowSource>()));
  ASSERT_TRUE(state.manage(h_.app().state().get<RecordingCalls>()));
  show({zoom()});
  meeting_detector::start(*ending);
  ASSERT_TRUE(clock_->await_timers(1));
  ending.reset();
  clock_->advance(kCheckInterval);
  runtime.shutdown();  // whatever the check handed to the run time has run
  EXPECT_EQ(reads(), 0);
  EXPECT_EQ(clock_->pending_timers(), 0u) << "the loop ended instead of setting its next check";
  EXPECT_EQ(banners_.count(), 0u);
}

// The preference's command switches the detector on and off.
class DetectorSwitch : public DetectorTest {
 protected:
  // The fixture's `h_` has no commands, so the switch is called on this second application.
  test_support::CommandHarness commands_{app_preferences::register_commands};
};

TEST_F(DetectorSwitch, ThePreferenceStartsAndStopsTheLoop) {
  // The commands' own application, with the fixture's seams.
  auto& state = commands_.app().state();
  // Sharing the fixture's clock lets `check()` drive this application's loop too.
  ASSERT_TRUE(state.manage<brisel_core::sync::Clock>(clock_));
  ASSERT_TRUE(state.manage(meeting_detector::new_state()));
  ASSERT_TRUE(state.manage(h_.app().state().get<WindowSource>()));
  ASSERT_TRUE(state.manage(std::make_shared<shell::Stores>(commands_.data_dir())));
  test_support::LogCapture log("info");
  ASSERT_TRUE(commands_.call("set_auto_detect_meetings", {{"enabled", true}}));
  ASSERT_TRUE(clock_->await_timers(1));
  check();
  EXPECT_EQ(reads(), 1);
  // This also ends the loop before teardown, which stops only the detector of `h_`.
  ASSERT_TRUE(commands_.call("set_auto_detect_meetings", {{"enabled", false}}));
  EXPECT_EQ(log.count("Meeting detector stopped"), 1u);
  EXPECT_EQ(clock_->pending_timers(), 0u);
}

}  // namespace
}  // namespace app_lib::meeting_detector::test
