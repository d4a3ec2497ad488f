// What watches and feeds the pages, on a fake host and a manual clock: the playback
// detector's debounce, stop and restart; the level display's ticks; the device-list wake-up; the
// output wake-up; the output description; and the commands around them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>

#include "audio/capture/call_audio_permission.h"
#include "audio/capture/commands.h"
#include "audio/capture/permissions.h"
#include "audio/capture/playback_monitor.h"
#include "audio/capture/simple_level_monitor.h"
#include "audio/capture/system_detector.h"
#include "audio/devices/device_change_listeners.h"
#include "audio/recording/audio_wake.h"
#include "support/command_harness.h"
#include "support/fake_audio_host.h"
#include "support/log_capture.h"
#include "sync/clock.h"

namespace app_lib::audio {
namespace {

using namespace std::chrono_literals;
namespace ah = platform::audio_host;
using system_detector::SystemAudioEvent;
using test_support::FakeAudioHost;

// The default output is "spk", with "hs" as the other choice. The recorder appends to events
// without a lock, which holds because both the detector's work and its timers run on the test's
// thread.
struct DetectorRig {
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  // Due timers run on the thread that advances it: the test's.
  std::shared_ptr<brisel_core::sync::ManualClock> clock = std::make_shared<brisel_core::sync::ManualClock>();
  std::vector<SystemAudioEvent> events;

  DetectorRig() {
    host->add(FakeAudioHost::output("Speakers", "spk"));
    host->add(FakeAudioHost::output("Headset", "hs"));
    host->default_output = "spk";
  }

  // The second seam runs each piece of work inline instead of handing it to another thread, so the
  // detector has finished its look by the time change returns. That is why the tests can check
  // events straight after play or set_default.
  system_detector::DetectorSeams seams() {
    return {host, [](shell::Task work) { work(); }, clock};
  }
  // The callback captures the rig itself, so the rig has to outlive the detector. The tests
  // declare the rig first, and the detector is therefore destroyed before it.
  system_detector::EventCallback recorder() {
    return [this](const SystemAudioEvent& e) { events.push_back(e); };
  }
  // The streams are put in place before the change is announced, because the detector looks at the
  // host while it handles the announcement and would otherwise see the old list.
  void play(std::vector<ah::PlaybackStream> streams) {
    host->set_playing(std::move(streams));
    host->change(ah::Change::PlaybackChanged);
  }
  // The inner scope lets go of the host's mutex before change runs, so no listener is called while
  // this thread still holds it.
  void set_default(std::string id) {
    {
      std::lock_guard lock(host->mutex);
      host->default_output = std::move(id);
    }
    host->change(ah::Change::DefaultsChanged);
  }
  // Reduces the events to their kinds so that a whole sequence can be compared in one line; the
  // player names are checked separately through events.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.kind == SystemAudioEvent::Kind::SystemAudioStarted ? "started" : "stopped");
    return out;
  }
};

// Always gives the stream a name. A player without one has to be written out with std::nullopt, as
// the first test does for stream 4.
ah::PlaybackStream playing(std::uint32_t index, std::string app, std::string device, bool corked = false) {
  return {index, std::move(app), std::move(device), corked};
}

TEST(SystemAudioDetector, ReportsStartAndStopWithThePlayersAndDefersAChangeInsideTheDebounce) {
  DetectorRig rig;
  system_detector::SystemAudioDetector detector(rig.seams());
  detector.start(rig.recorder());
  // The debounce also counts from the start. After 600 ms it has passed, so the next change is
  // accepted at once rather than deferred.
  rig.clock->advance(600ms);

  // One stream for each case: 1 plays on the default output, 2 is corked, 3 plays on the other
  // output and 4 has no name. Streams 1 and 3 are the ones that may appear in apps.
  rig.play({playing(1, "Meet", "spk"), playing(2, "Paused Player", "spk", true), playing(3, "Elsewhere", "hs"),
            {4, std::nullopt, "spk", false}});
  ASSERT_EQ(rig.kinds(), (std::vector<std::string>{"started"}));
  // Paused streams and players without a name are left out; other outputs' players are named.
  EXPECT_EQ(rig.events[0].apps, (std::vector<std::string>{"Meet", "Elsewhere"}));

  // A short sound: it stops 100 ms after it was accepted. The stop is not lost but looked at
  // again when the debounce has passed.
  rig.clock->advance(100ms);
  // The start was accepted at 600 ms and this change comes at 700 ms, inside the 500 ms debounce.
  // The next look is due at 600 + 500 = 1100 ms, so 399 ms later (1099 ms) there is still one
  // event and 1 ms after that there are two.
  rig.play({});
  EXPECT_EQ(rig.kinds().size(), 1u);
  rig.clock->advance(399ms);
  EXPECT_EQ(rig.kinds().size(), 1u);
  rig.clock->advance(1ms);
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"started", "stopped"}));
  EXPECT_TRUE(rig.events[1].apps.empty());

  // Started and stopped again inside one debounce: the later look sees nothing changed.
  rig.clock->advance(600ms);
  // The clock stands at 1700 ms and the start is accepted at once. The repeat at 1750 ms brings no
  // second "started", and the silence at 1800 ms, still inside the debounce, is reported by the
  // deferred look. Three changes thus add two events.
  rig.play({playing(1, "Meet", "spk")});
  rig.clock->advance(50ms);
  rig.play({playing(1, "Meet", "spk")});
  rig.clock->advance(50ms);
  rig.play({});
  rig.clock->advance(1s);
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"started", "stopped", "started", "stopped"}));
}

TEST(SystemAudioDetector, TheStateAtTheStartIsOnlyNotedAndAnEarlyChangeWaitsForTheDebounce) {
  DetectorRig rig;
  // Sets the streams without announcing a change, so the music is already playing when the watch
  // begins and is taken as its starting state.
  rig.host->set_playing({playing(1, "Music", "spk")});
  system_detector::SystemAudioDetector detector(rig.seams());
  detector.start(rig.recorder());
  EXPECT_TRUE(rig.events.empty());

  rig.clock->advance(200ms);
  // The change comes 200 ms after the start and its report 300 ms later, at 500 ms. The wait is
  // measured from the start of the watch, not from the change, which would have put the report at
  // 700 ms.
  rig.play({});
  EXPECT_TRUE(rig.events.empty());
  rig.clock->advance(300ms);
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"stopped"}));
}

TEST(SystemAudioDetector, SwitchingToAPlayingOutputReportsAStartAndToASilentOneNothing) {
  DetectorRig rig;
  // The call plays on "hs" while the default is "spk", so the watch starts out as not playing,
  // although the host does have a stream.
  rig.host->set_playing({playing(1, "Call", "hs")});
  system_detector::SystemAudioDetector detector(rig.seams());
  detector.start(rig.recorder());
  rig.clock->advance(1s);
  rig.set_default("hs");
  ASSERT_EQ(rig.kinds(), (std::vector<std::string>{"started"}));
  EXPECT_EQ(rig.events[0].apps, (std::vector<std::string>{"Call"}));
  // Waiting 1 s before each switch puts it well past the 500 ms debounce. The absence of a second
  // event is therefore a decision not to report, and not a look still waiting for its timer.
  rig.clock->advance(1s);
  rig.set_default("spk");
  EXPECT_EQ(rig.kinds().size(), 1u);
}

// A watch that starts while the server cannot be reached says so, not that its listener is in.
TEST(SystemAudioDetector, AnUnreachableServerIsLoggedAsAFailedListener) {
  test_support::LogCapture log;
  DetectorRig rig;
  // One error accounts for both log lines: the listener's failure carries its text, and the
  // default output cannot be found although default_output still names "spk".
  rig.host->devices_error = "Failed to connect to the sound server: Connection refused";
  system_detector::SystemAudioDetector detector(rig.seams());
  detector.start(rig.recorder());
  EXPECT_EQ(log.count("adding_system_listener_failed: Failed to connect to the sound server: Connection refused"), 1u);
  EXPECT_EQ(log.count("adding_system_listener_success"), 0u);
  EXPECT_EQ(log.count("no_default_output_device_found"), 1u);
}

TEST(SystemAudioDetector, AStoppedWatchReportsNothingAndARestartReportsEachChangeOnce) {
  DetectorRig rig;
  system_detector::SystemAudioDetector first(rig.seams());
  first.start(rig.recorder());
  // This callback fails the test if it is ever called, and the subscriber count below shows that
  // the second start did not subscribe again.
  first.start([](const SystemAudioEvent&) { FAIL() << "a second start changes nothing"; });
  EXPECT_EQ(rig.host->subscriber_count(), 1u);
  rig.clock->advance(1s);
  first.stop();
  EXPECT_FALSE(first.is_running());
  EXPECT_EQ(rig.host->subscriber_count(), 0u);
  rig.play({playing(1, "Meet", "spk")});
  rig.clock->advance(1s);
  EXPECT_TRUE(rig.events.empty());

  // A deferred look that was pending when the watch stopped reports nothing either.
  system_detector::SystemAudioDetector second(rig.seams());
  // "Meet" is still playing from the step above, so this watch starts out as playing. The silence
  // comes 0 ms after the start and is deferred to 500 ms; the stop comes first, and advancing by 1
  // s would run that look if it were still live.
  second.start(rig.recorder());
  rig.play({});
  second.stop();
  rig.clock->advance(1s);
  EXPECT_TRUE(rig.events.empty());

  // All three detectors were given recorders that write to the same events, so a subscription or
  // timer left over from the first two would show up here as a second "started".
  system_detector::SystemAudioDetector third(rig.seams());
  third.start(rig.recorder());
  rig.clock->advance(1s);
  rig.play({playing(1, "Meet", "spk")});
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"started"}));
}

struct LevelRig {
  std::atomic<bool> flag{false};
  simple_level_monitor::LevelMonitor monitor{flag};
  // After the monitor: timers still pending when the rig ends let go of their task, which tells
  // the monitor.
  std::shared_ptr<brisel_core::sync::ManualClock> clock = std::make_shared<brisel_core::sync::ManualClock>();
  // Written by the ticks, which run on the thread that advances the clock: the test's.
  std::vector<nlohmann::json> payloads;

  // Starts a task for `names`; returns once the start's wait of one tick has passed.
  void start(std::vector<std::string> names) {
    // The start blocks for one tick of the manual clock, and the clock moves only when this thread
    // advances it. Called directly, the start would wait forever, so it runs on a thread of its
    // own.
    auto started = std::async(std::launch::async, [&] {
      monitor.start(std::move(names), {clock, [this](const nlohmann::json& payload) { payloads.push_back(payload); }});
    });
    // The clock may move only once the start is waiting on it; a tick advanced too early would be
    // missed and the start would stay blocked.
    ASSERT_TRUE(clock->await_waiters(1));
    clock->advance(simple_level_monitor::kTick);
    // Joins the start before names, which the lambda holds by reference, goes out of scope.
    started.get();
  }
};

TEST(LevelMonitor, EmitsAWaveTenTimesASecondAndStopsWithinOneTick) {
  LevelRig rig;
  rig.start({"Desk Mic", "Headset"});
  EXPECT_TRUE(rig.monitor.is_monitoring());
  // The first update comes one full tick after the start has returned: nothing at 99 ms, the first
  // at 100 ms and the second at 200 ms.
  rig.clock->advance(99ms);
  EXPECT_TRUE(rig.payloads.empty());
  rig.clock->advance(1ms);
  rig.clock->advance(100ms);
  ASSERT_EQ(rig.payloads.size(), 2u);
  const auto& first = rig.payloads[0]["levels"];
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["device_name"], "Desk Mic");
  EXPECT_EQ(first[0]["device_type"], "input");
  // The expected levels agree with 0.8 * sin(0.1 * n) for update n: 0.0799 for the first and
  // 0.1589 for the second. The peak is 1.2 times the level, 0.0958. The bound for is_active lies
  // between the two levels, so the first update is inactive and the second active.
  EXPECT_NEAR(first[0]["rms_level"].get<double>(), 0.0799, 1e-4);
  EXPECT_NEAR(first[0]["peak_level"].get<double>(), 0.0958, 1e-4);
  EXPECT_FALSE(first[0]["is_active"].get<bool>());
  EXPECT_EQ(first[1]["rms_level"], first[0]["rms_level"]);
  EXPECT_NEAR(rig.payloads[1]["levels"][0]["rms_level"].get<double>(), 0.1589, 1e-4);
  EXPECT_TRUE(rig.payloads[1]["levels"][0]["is_active"].get<bool>());
  // Holds for wall-clock time in milliseconds since 1970; the same time in seconds would be about
  // a thousand times smaller.
  EXPECT_GT(rig.payloads[1]["timestamp"].get<std::uint64_t>(), 1'600'000'000'000u);

  // The flag drops at once, but the timer already pending still fires and sends one last update,
  // the third. The task then sets no further timer, which leaves none pending even after ten
  // ticks' worth of time.
  rig.monitor.stop();
  EXPECT_FALSE(rig.monitor.is_monitoring());
  rig.clock->advance(1s);
  EXPECT_EQ(rig.payloads.size(), 3u) << "at most one more update after a stop";
  EXPECT_EQ(rig.clock->pending_timers(), 0u);
}

TEST(LevelMonitor, ARestartLeavesOneTaskWithItsPhaseFromZeroAndEmptyListsStillTick) {
  LevelRig rig;
  rig.start({"A"});
  rig.clock->advance(500ms);
  rig.payloads.clear();
  rig.start({});  // ends the first task within its tick, then starts anew
  // The old task may send its last update during the tick that start advances, so the list is
  // cleared again to count only the new task's updates.
  rig.payloads.clear();
  // Three ticks give exactly three updates; with the first task still alive there would be more.
  // An empty list of names gives an empty levels array rather than no update.
  rig.clock->advance(300ms);
  ASSERT_EQ(rig.payloads.size(), 3u);
  for (const auto& p : rig.payloads) EXPECT_TRUE(p["levels"].empty());
  EXPECT_EQ(rig.clock->pending_timers(), 1u) << "one task ticking";
  rig.start({"B"});
  rig.payloads.clear();
  rig.clock->advance(100ms);
  ASSERT_EQ(rig.payloads.size(), 1u);
  // 0.0799 is the level of a first update, as in the test above. A wave that carried on from the
  // earlier tasks would stand at another point by now.
  EXPECT_NEAR(rig.payloads[0]["levels"][0]["rms_level"].get<double>(), 0.0799, 1e-4);
  // Two more ticks let the task see the stop and end while the rig is still whole.
  rig.monitor.stop();
  rig.clock->advance(200ms);
}

TEST(DeviceChangeListener, WakesOnceForSeveralChangesAndNotAtAllOnceRemoved) {
  FakeAudioHost host;
  auto notifier = std::make_shared<device_monitor::DeviceChangeNotifier>();
  {
    auto guard = device_monitor::register_device_change_listeners(host, notifier);
    ASSERT_TRUE(guard);
    host.change(ah::Change::DeviceAdded);
    host.change(ah::Change::DeviceRemoved);
    host.change(ah::Change::PlaybackChanged);
    // The first wait takes the wake-up and the second finds nothing left: the changes before it
    // collapse into one signal and are not counted. A wait of 0 ms only asks, without blocking.
    EXPECT_TRUE(notifier->wait_for(0ms));
    EXPECT_FALSE(notifier->wait_for(0ms));
    host.change(ah::Change::PlaybackChanged);  // not a device-list change
    EXPECT_FALSE(notifier->wait_for(0ms));
  }
  // Leaving the block destroys the guard, which unsubscribes. The notifier outlives it, so the
  // last wait shows that the change no longer reaches it.
  EXPECT_EQ(host.subscriber_count(), 0u);
  host.change(ah::Change::DeviceAdded);
  EXPECT_FALSE(notifier->wait_for(0ms));
}

TEST(OutputWake, PlaysSilenceOnTheExactlyNamedOutputAndFailsAtOnceOtherwise) {
  FakeAudioHost host;
  host.add(FakeAudioHost::output("Speakers", "spk"));
  host.add(FakeAudioHost::output("Old Box", "old", 2, 48000, ah::SampleFormat::I16));
  host.add(FakeAudioHost::output("Odd Box", "odd", 2, 48000, ah::SampleFormat::F64));
  std::vector<std::byte> written;
  std::atomic<bool> woken{false};
  // Pulls from the output while the wake plays; the wake is long enough for a listener that a
  // loaded machine schedules late.
  std::thread listener([&] {
    // The wake blocks its caller for the whole second, so the pulling has to happen on another
    // thread. The woken flag ends the loop even when no data ever comes, and written is read only
    // after the join, so it needs no lock.
    while (written.empty() && !woken) {
      written = host.pull("spk", 64);
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_TRUE(recording_manager::wake_audio_connection_sync(host, "Speakers", 1s));
  woken = true;
  listener.join();
  // Checked before the bytes themselves, because all_of is true for an empty range and would pass
  // without a single byte played.
  ASSERT_EQ(written.size(), 64u);
  EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](std::byte b) { return b == std::byte{0}; }));
  EXPECT_TRUE(host.open_streams().empty());
  EXPECT_TRUE(recording_manager::wake_audio_connection_sync(host, "Old Box", 1ms));

  const auto before = std::chrono::steady_clock::now();
  // The match is exact: a different case or one trailing space is enough to miss the output. The
  // F64 output is found but refused for its format.
  EXPECT_EQ(recording_manager::wake_audio_connection_sync(host, "speakers").error(), "Output device 'speakers' not found");
  EXPECT_EQ(recording_manager::wake_audio_connection_sync(host, "Speakers ").error(), "Output device 'Speakers ' not found");
  EXPECT_EQ(recording_manager::wake_audio_connection_sync(host, "Odd Box").error(), "Unsupported sample format: f64");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 250ms) << "failures do not wait";

  shell::Runtime runtime(2);
  test_support::LogCapture log;
  host.default_output = "old";
  // Unlike the plain wake, the swap turns to the default output, here "old", when the name is not
  // found, and logs that it did so.
  EXPECT_TRUE(recording_manager::wake_audio_connection_for_swap(runtime, host, "Gone", 1ms)) << "falls back to the default output";
  EXPECT_EQ(log.count("[AUDIO_WAKE] Hot-swap wake via speaker: 'Gone'"), 1u);
  EXPECT_EQ(log.count("[AUDIO_WAKE] 'Gone' not found or config failed — using default output device"), 1u);
  EXPECT_EQ(log.count("[AUDIO_WAKE] Hot-swap wake completed"), 1u);
  // The fallback covers a name that is not found, not a format that cannot be played: "Odd Box"
  // exists, so its error is returned although the default output would have worked.
  EXPECT_EQ(recording_manager::wake_audio_connection_for_swap(runtime, host, "Odd Box", 1ms).error(), "Unsupported sample format for wake: f64");
  host.default_output.reset();
  EXPECT_EQ(recording_manager::wake_audio_connection_for_swap(runtime, host, "Gone", 1ms).error(), "No output device available for wake");
  host.devices_error = "Failed to list the audio devices: Connection refused";
  EXPECT_EQ(recording_manager::wake_audio_connection_for_swap(runtime, host, "Speakers", 1ms).error(),
            "Failed to list the audio devices: Connection refused");
}

TEST(OutputInfo, GuessesHeadsetsAndSpeakersFromTheName) {
  struct Case {
    std::string name;
    bool bluetooth;
    std::string type;
  };
  // The two guesses are independent: the third name counts as Bluetooth while its type stays
  // "Unknown". The last name holds both words, and there the speaker wins.
  const Case cases[] = {{"AirPods Pro", true, "Headphones"},
                        {"MacBook Pro Speakers", false, "Speaker"},
                        {"WH-1000XM4", true, "Unknown"},
                        {"Studio Display Speakers", false, "Speaker"},
                        {"Speaker with Headphone jack", false, "Speaker"}};
  for (const auto& c : cases) {
    auto info = playback_monitor::describe_output(c.name, 48000);
    EXPECT_EQ(info.is_bluetooth, c.bluetooth) << c.name;
    EXPECT_EQ(info.device_type, c.type) << c.name;
  }
  FakeAudioHost host;
  EXPECT_EQ(playback_monitor::get_active_audio_output(host).error(), "Failed to get audio output info: No default output device found");
  host.add(FakeAudioHost::output("USB Headphones", "usb", 2, 44100));
  host.default_output = "usb";
  auto info = playback_monitor::get_active_audio_output(host);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->to_json(),
            (nlohmann::json{{"device_name", "USB Headphones"}, {"is_bluetooth", false}, {"sample_rate", 44100}, {"device_type", "Headphones"}}));
}

TEST(PermissionProbes, ReportGrantedWhereTheSystemKeepsNoGate) {
  FakeAudioHost host;
  EXPECT_FALSE(permissions::trigger_system_audio_permission(host, 1ms)) << "no output to hear";
  host.add(FakeAudioHost::output("Speakers", "spk"));
  // The output's sound is heard through an input whose monitor_of names that output's id. Without
  // such an input a capture fails, as the commands test below shows for "hs".
  auto monitor = FakeAudioHost::input("Monitor of Speakers", "spk.monitor");
  monitor.monitor_of = "spk";
  host.add(monitor);
  host.default_output = "spk";
  EXPECT_TRUE(permissions::trigger_system_audio_permission(host, 1ms));
  EXPECT_TRUE(permissions::check_screen_recording_permission());
  EXPECT_TRUE(permissions::request_screen_recording_permission());
  EXPECT_EQ(call_audio_permission::tcc::audio_capture_preflight(), call_audio_permission::tcc::Preflight::Granted);
  // The extra parentheses are needed because the preprocessor splits macro arguments at commas
  // inside braces.
  EXPECT_EQ((call_audio_permission::CallAudioPermission{true, call_audio_permission::CallAudioStatus::Granted}.to_json()),
            (nlohmann::json{{"supported", true}, {"status", "granted"}}));
}

// The commands, through the dispatcher, on a fake host.
class AudioCommands : public ::testing::Test {
 protected:
  // The commands take no host as an argument, so the fake is installed as the default for the
  // whole process. The detector slot has to be managed before a monitoring command looks for it.
  void SetUp() override {
    host->add(FakeAudioHost::input("Desk Mic", "mic"));
    host->add(FakeAudioHost::output("Desk Speakers", "spk"));
    host->add(FakeAudioHost::output("Headset", "hs"));
    host->default_output = "hs";
    ah::set_default_host(host);
    ASSERT_TRUE(h.app().state().manage(std::make_shared<system_detector::SystemAudioDetectorSlot>()));
  }
  // Removes the process-wide host so that a later test does not run on this one's devices.
  void TearDown() override { ah::set_default_host(nullptr); }

  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  test_support::CommandHarness h{register_commands};
};

TEST_F(AudioCommands, ListDevicesAndOutputs) {
  auto devices = h.call("get_audio_devices");
  ASSERT_TRUE(devices) << devices.error();
  // Inputs come first, then the default output and then the others. "Headset" therefore precedes
  // "Desk Speakers" although it was added after it, while the system audio list below keeps the
  // order in which they were added.
  EXPECT_EQ(*devices, (nlohmann::json{{{"name", "Desk Mic"}, {"device_type", "Input"}},
                                      {{"name", "Headset"}, {"device_type", "Output"}},
                                      {{"name", "Desk Speakers"}, {"device_type", "Output"}}}));
  EXPECT_EQ(h.call("list_system_audio_devices_command").value(), (nlohmann::json{"Desk Speakers", "Headset"}));
  EXPECT_EQ(h.call("check_system_audio_permissions_command").value(), true);
  EXPECT_EQ(h.call("check_screen_recording_permission_command").value(), true);
  // SetUp adds no monitor input, so the capture of the default output "hs" has nothing to read
  // from.
  EXPECT_EQ(h.call("start_system_audio_capture_command").error(),
            "Failed to start system audio capture: Failed to create process tap: the device 'hs' has no monitor");
  host->devices_error = "Connection refused";
  EXPECT_EQ(h.call("get_audio_devices").error(), "Failed to list audio devices: Connection refused");
  // A host that cannot be reached gives a plain false here, where the two listing commands answer
  // with an error and their own prefix.
  EXPECT_EQ(h.call("check_system_audio_permissions_command").value(), false);
  EXPECT_EQ(h.call("list_system_audio_devices_command").error(),
            "Failed to list system audio devices: Failed to enumerate output devices: Connection refused");
}

// The events themselves are shown on the real server (pulse_host_audio_test.cpp).
TEST_F(AudioCommands, MonitoringStartsOnceAndStopsOnce) {
  EXPECT_EQ(h.call("get_system_audio_monitoring_status").value(), false);
  ASSERT_TRUE(h.call("start_system_audio_monitoring"));
  // The command refuses a second start with an error, where the detector's own start silently
  // ignores it. Either way the host keeps a single subscriber.
  EXPECT_EQ(h.call("start_system_audio_monitoring").error(), "System audio monitoring is already active");
  EXPECT_EQ(h.call("get_system_audio_monitoring_status").value(), true);
  EXPECT_EQ(host->subscriber_count(), 1u);

  ASSERT_TRUE(h.call("stop_system_audio_monitoring"));
  EXPECT_EQ(h.call("stop_system_audio_monitoring").error(), "System audio monitoring is not active");
  EXPECT_EQ(host->subscriber_count(), 0u);
}

TEST_F(AudioCommands, TheLevelDisplayRunsUntilStopped) {
  EXPECT_EQ(h.call("is_audio_level_monitoring").value(), false);
  ASSERT_TRUE(h.call("start_audio_level_monitoring", {{"deviceNames", {"Desk Mic"}}}));
  EXPECT_EQ(h.call("is_audio_level_monitoring").value(), true);
  auto update = h.wait_for_event("audio-levels");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->payload["levels"][0]["device_name"], "Desk Mic");
  ASSERT_TRUE(h.call("stop_audio_level_monitoring"));
  EXPECT_EQ(h.call("is_audio_level_monitoring").value(), false);
  // deviceNames has to be a list; a bare string is refused rather than taken as a list of one.
  EXPECT_FALSE(h.call("start_audio_level_monitoring", {{"deviceNames", "Desk Mic"}}));
}

}  // namespace
}  // namespace app_lib::audio
