// The detector with the real recording area on the private PulseAudio server: "Record" on a
// detected meeting starts its recording, the meeting window's end stops it, and recordings that
// no detector banner started are never stopped.
#include <nlohmann/json.hpp>

#include <future>

#include "audio/pulse_recording.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_stop.h"
#include "meeting_detector/detector_fixture.h"
#include "platform/pulse_audio_host.h"
#include "shell/store.h"

namespace app_lib::meeting_detector::test {
namespace {

namespace fs = std::filesystem;
namespace rc = audio::recording_commands;
using test_support::eventually;

class DetectorRecording : public DetectorTest {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("BRISEL_PULSE_TEST_SERVER"), "1") << "run the audio tests under scripts/with-pulse-server";
    DetectorTest::SetUp();
    auto& state = h_.app().state();
    // The recording area's own calls, not the fixture's stand-in.
    ASSERT_TRUE(state.unmanage<RecordingCalls>());
    ASSERT_TRUE(state.manage(std::make_shared<shell::Stores>(h_.data_dir())));
    auto host = platform::pulse_audio::make_pulse_audio_host("Brisel tests");
    ASSERT_TRUE(state.manage(std::make_shared<rc::StartSeams>(test_support::pulse::recording_start_seams(host, h_.root() / "recordings"))));
    auto stop = audio::recording_stop::StopSeams::defaults();
    stop.transcript_config = [](shell::AppHandle&) -> std::expected<audio::recording_stop::TranscriptConfig, std::string> {
      return audio::recording_stop::TranscriptConfig{"localWhisper", "base"};
    };
    ASSERT_TRUE(state.manage(std::make_shared<audio::recording_stop::StopSeams>(std::move(stop))));
  }
  void TearDown() override {
    // The loop moves only with the clock, so the recording can be stopped before it ends.
    if (rc::running_flags(h_.app()).recording.load()) {
      EXPECT_TRUE(rc::stop_recording(h_.app(), ""));
    }
    DetectorTest::TearDown();
  }

  // The meeting name and platform of the n-th stopped recording. (Its audio may be too short to
  // save: the checks run on the manual clock, not in real time.)
  std::pair<std::string, std::string> stopped_meeting(std::size_t n) {
    std::vector<test_support::CapturedEvent> stopped;
    EXPECT_TRUE(eventually([&] {
      stopped.clear();
      for (auto& e : h_.events()) {
        if (e.name == "recording-stopped") stopped.push_back(e);
      }
      return stopped.size() > n;
    }, std::chrono::seconds(120)));
    if (stopped.size() <= n) return {};
    const auto& payload = stopped[n].payload;
    auto text = [&](const char* key) { return payload[key].is_string() ? payload[key].get<std::string>() : std::string(); };
    return {text("meeting_name"), text("platform")};
  }
  // The pages' start and stop, straight to the recording area (this harness has no commands).
  static void ok(const std::expected<void, std::string>& done) { ASSERT_TRUE(done) << done.error(); }
  std::size_t stop_completes() {
    std::size_t n = 0;
    for (auto& e : h_.events()) n += e.name == "recording-stop-complete" && e.payload == true;
    return n;
  }
  void record_from_detector_banner(std::size_t banner) {
    show({teams()});
    check();
    banners_.answer(banner, BannerAnswer::Record);
    ASSERT_TRUE(eventually([&] { return slot()->copy().has_value(); }, std::chrono::seconds(120)));
    ASSERT_TRUE(rc::running_flags(h_.app()).recording.load());
  }
};

TEST_F(DetectorRecording, RecordStartsTheMeetingAndClosingItsWindowStopsItAtTheThirdCheck) {
  meeting_detector::start(h_.app());
  record_from_detector_banner(0);
  show({editor()});
  checks(2);
  EXPECT_TRUE(rc::running_flags(h_.app()).recording.load());
  EXPECT_EQ(stop_completes(), 0u);
  check();
  EXPECT_FALSE(rc::running_flags(h_.app()).recording.load());
  EXPECT_EQ(stop_completes(), 1u);
  EXPECT_EQ(stopped_meeting(0), (std::pair<std::string, std::string>{"Design review", "microsoft-teams"}));
}

TEST_F(DetectorRecording, ThePagesAndAReminderRecordingsAreNeverStopped) {
  meeting_detector::start(h_.app());
  // The pages' recording.
  ok(start_recording_with_devices_and_meeting(h_.app(), std::nullopt, std::nullopt, "From the pages"));
  checks(4);
  EXPECT_TRUE(rc::running_flags(h_.app()).recording.load());
  ok(rc::stop_recording(h_.app(), ""));

  // A reminder's recording: its banner fills a slot of its own.
  auto reminder = std::async(std::launch::async, [&] {
    return notification::show_banner(h_.app(), "Standup starts in 5 minutes", "Zoom call. Record from here.", "Standup", std::nullopt,
                                     std::make_shared<TrackingSlot>(), MeetingPlatform::Zoom);
  });
  banners_.answer(0, BannerAnswer::Record);
  ASSERT_TRUE(reminder.get());
  ASSERT_TRUE(rc::running_flags(h_.app()).recording.load());
  checks(4);
  EXPECT_TRUE(rc::running_flags(h_.app()).recording.load());
  EXPECT_EQ(stop_completes(), 0u);
}

TEST_F(DetectorRecording, ARecordingStartedJustAfterThePagesStoppedTheBannersOneKeepsRunning) {
  meeting_detector::start(h_.app());
  record_from_detector_banner(0);
  // Within one check: the pages stop the banner's recording and start another.
  ok(rc::stop_recording(h_.app(), ""));
  ok(start_recording_with_devices_and_meeting(h_.app(), std::nullopt, std::nullopt, "Follow-up"));
  show({});
  checks(4);
  EXPECT_TRUE(rc::running_flags(h_.app()).recording.load());
  EXPECT_EQ(stop_completes(), 0u);
  EXPECT_FALSE(slot()->copy());
}

}  // namespace
}  // namespace app_lib::meeting_detector::test
