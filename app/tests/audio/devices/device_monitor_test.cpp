// The device monitor on the fake audio host, its waits on a clock the test moves: when a missing
// device counts as disconnected, reconnects, the poll interval, a hot swap taken over, wakes from
// the host, a failed listing, and the stop.
#include <gtest/gtest.h>

#include <thread>

#include "audio/devices/device_monitor.h"
#include "sync/clock.h"
#include "support/fake_audio_host.h"

namespace app_lib::audio::device_monitor {
namespace {

using namespace std::chrono_literals;
using devices::configuration::AudioDevice;
using devices::configuration::DeviceType;
using test_support::FakeAudioHost;
using Kind = DeviceEvent::Kind;

AudioDeviceMonitor::Device input(std::string name) { return std::make_shared<AudioDevice>(AudioDevice{std::move(name), DeviceType::Input}); }
AudioDeviceMonitor::Device output(std::string name) {
  return std::make_shared<AudioDevice>(AudioDevice{std::move(name), DeviceType::Output});
}

// The monitoring task's clock, moved by the test. Each step returns only once the task has
// finished the check it caused and waits again, so whatever the check sent is there to be seen.
class TaskClock {
 public:
  std::shared_ptr<brisel_core::sync::ManualClock> clock = std::make_shared<brisel_core::sync::ManualClock>();

  // Returns once the task has begun a wait the test has not seen yet: its first, or the one
  // after a check that a wake caused.
  void settle() {
    ASSERT_TRUE(clock->await_waits_begun(++seen_)) << "the monitoring task did not wait again";
    const auto due = clock->next_deadline();
    ASSERT_TRUE(due);
    intervals_.push_back(*due - clock->now());
  }
  // Moves time on by `by`; when that ends the task's wait, returns once it waits again.
  void advance(std::chrono::steady_clock::duration by) {
    const auto due = clock->next_deadline();
    ASSERT_TRUE(due) << "the monitoring task is not waiting where the test expects it";
    clock->advance(by);
    if (clock->now() >= *due) settle();
  }
  // The length of every wait so far, in order.
  const std::vector<std::chrono::steady_clock::duration>& intervals() const { return intervals_; }
  std::uint64_t waits_seen() const { return seen_; }

 private:
  std::uint64_t seen_ = 0;
  std::vector<std::chrono::steady_clock::duration> intervals_;
};

class DeviceMonitor : public ::testing::Test {
 protected:
  void SetUp() override { make(); }
  void TearDown() override { stop(); }

  // A fresh host with a microphone and an output, a fresh clock and a monitor on them.
  void make() {
    host = std::make_shared<FakeAudioHost>();
    clock_ = std::make_unique<TaskClock>();
    host->add(FakeAudioHost::input("Desk Mic", "mic"));
    host->add(FakeAudioHost::output("Desk Output", "out"));
    monitor = std::make_unique<AudioDeviceMonitor>(MonitorSeams{
        host,
        [this](shell::Task task) {
          ++spawned;
          threads.emplace_back(std::move(task));
        },
        clock_->clock,
    });
    events.emplace(*monitor->take_event_receiver());
  }

  // Drops the monitor and waits for its task to end.
  void stop() {
    monitor.reset();
    for (auto& t : threads) t.join();
    threads.clear();
  }

  // Starts watching and returns once the task waits for its first check.
  void start(AudioDeviceMonitor::Device mic, AudioDeviceMonitor::Device system) {
    ASSERT_TRUE(monitor->start_monitoring(std::move(mic), std::move(system)));
    clock_->settle();
  }

  void remove(const std::string& id) {
    std::lock_guard lock(host->mutex);
    std::erase_if(host->device_list, [&](const auto& d) { return d.id == id; });
  }

  // What the checks so far sent, the device-list changes left out unless asked for.
  std::vector<DeviceEvent> drain(bool with_list_changes = false) {
    std::vector<DeviceEvent> out;
    while (auto e = events->try_recv()) {
      if (with_list_changes || e->kind != Kind::DeviceListChanged) out.push_back(std::move(*e));
    }
    return out;
  }

  std::shared_ptr<FakeAudioHost> host;
  std::unique_ptr<TaskClock> clock_;
  std::vector<std::thread> threads;
  int spawned = 0;
  std::unique_ptr<AudioDeviceMonitor> monitor;
  std::optional<EventReceiver> events;
};

TEST(DeviceMonitorNames, BluetoothIsReadFromTheNameAndSetsTheThreshold) {
  for (const auto& [name, bluetooth] : std::vector<std::pair<std::string, bool>>{
           {"AirPods Pro", true}, {"JBL BLUETOOTH Speaker", true}, {"Wireless Headset", true}, {"USB Audio", false}, {"", false}}) {
    const auto device = MonitoredDevice::make(name, DeviceMonitorType::Microphone);
    EXPECT_EQ(device.is_bluetooth, bluetooth) << name;
    EXPECT_EQ(device.threshold(), bluetooth ? 3u : 2u) << name;
  }
  EXPECT_EQ(DeviceEvent::disconnected("Mic", DeviceMonitorType::Microphone).debug(),
            "DeviceDisconnected { device_name: \"Mic\", device_type: Microphone }");
}

// A wired device counts as disconnected at every second check it is missing, a Bluetooth one at
// every third; the first check is 2 s after the start, later ones 5 s apart while everything is
// there and 2 s apart while something is missing.
TEST_F(DeviceMonitor, AMissingDeviceIsReportedAtEveryMultipleOfItsThreshold) {
  struct Case {
    std::string name;
    std::vector<int> reported_at;  // checks, counted from the first in which it is missing
  };
  for (const auto& c : std::vector<Case>{{"Desk Mic", {2, 4, 6}}, {"AirPods Mic", {3, 6}}}) {
    SCOPED_TRACE(c.name);
    stop();
    make();
    host->add(FakeAudioHost::input("AirPods Mic", "airpods"));
    start(input(c.name), output("Desk Output"));

    clock_->advance(2s);  // first check: all there
    auto first = drain(true);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].kind, Kind::DeviceListChanged);

    remove(c.name == "Desk Mic" ? "mic" : "airpods");
    std::vector<int> reported;
    for (int check = 1; check <= 6; ++check) {
      clock_->advance(check == 1 ? 5s : 2s);
      for (const auto& e : drain()) {
        EXPECT_EQ(e, DeviceEvent::disconnected(c.name, DeviceMonitorType::Microphone));
        reported.push_back(check);
      }
    }
    EXPECT_EQ(reported, c.reported_at);
    const auto waits = clock_->intervals();
    ASSERT_EQ(waits.size(), 8u);
    EXPECT_EQ(waits[0], 2s);  // the first check
    EXPECT_EQ(waits[1], 5s);  // all there
    for (std::size_t i = 2; i < waits.size(); ++i) EXPECT_EQ(waits[i], 2s) << "wait " << i;
    monitor.reset();
  }
}

TEST_F(DeviceMonitor, ADeviceBackAfterOneMissingCheckIsReconnectedOnlyAndThePollSlowsAgain) {
  start(input("Desk Mic"), output("Desk Output"));
  clock_->advance(2s);
  remove("mic");
  clock_->advance(5s);
  EXPECT_TRUE(drain().empty());
  host->add(FakeAudioHost::input("Desk Mic", "mic"));
  clock_->advance(2s);
  EXPECT_EQ(drain(), std::vector{DeviceEvent::reconnected("Desk Mic", DeviceMonitorType::Microphone)});
  clock_->advance(5s);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(clock_->intervals(), (std::vector<std::chrono::steady_clock::duration>{2s, 5s, 2s, 5s, 5s}));
}

// The name is what counts, not the kind: a headset listed only as an output is still there.
TEST_F(DeviceMonitor, AMicrophoneListedOnlyAsAnOutputCountsAsPresent) {
  host->add(FakeAudioHost::output("Headset", "headset-out"));
  start(input("Headset"), nullptr);
  for (int i = 0; i < 4; ++i) clock_->advance(i == 0 ? 2s : 5s);
  EXPECT_TRUE(drain().empty());
}

TEST_F(DeviceMonitor, StartNeedsADeviceAndASecondStartChangesNothing) {
  auto refused = monitor->start_monitoring(nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No devices to monitor");
  EXPECT_EQ(spawned, 0);

  start(input("Desk Mic"), nullptr);
  EXPECT_TRUE(monitor->start_monitoring(input("Other Mic"), output("Other Out")));
  EXPECT_EQ(spawned, 1);
  remove("out");  // the second start's devices are not watched: nothing goes missing
  clock_->advance(2s);
  clock_->advance(5s);
  clock_->advance(5s);
  EXPECT_TRUE(drain().empty());
}

// After a hot swap the next check watches the new microphone afresh; the system-audio entry is
// replaced only when the swap names a new one.
TEST_F(DeviceMonitor, AHotSwapIsTakenOverAtTheNextCheck) {
  for (const bool with_system : {false, true}) {
    SCOPED_TRACE(with_system ? "with a new output" : "without a new output");
    stop();
    make();
    host->add(FakeAudioHost::output("USB Out", "usb-out"));
    host->add(FakeAudioHost::input("Headset", "headset"));
    start(input("Desk Mic"), output("USB Out"));
    clock_->advance(2s);
    remove("mic");
    remove("usb-out");
    clock_->advance(5s);  // both missing once
    EXPECT_TRUE(drain().empty());

    monitor->notify_mic_swapped("Headset", with_system ? std::optional<std::string>("Desk Output") : std::nullopt);
    clock_->advance(2s);
    if (with_system) {
      EXPECT_TRUE(drain().empty());  // both new devices are there
      clock_->advance(2s);
      EXPECT_EQ(clock_->intervals().back(), 5s);
    } else {
      // USB Out is still watched, with its count: its second missing check. Desk Mic is not.
      EXPECT_EQ(drain(), std::vector{DeviceEvent::disconnected("USB Out", DeviceMonitorType::SystemAudio)});
    }
    monitor.reset();
  }
}

// The system-audio capture moved to the new default output by itself and the old output went
// away: the monitor watches the output the capture hears, and reports no loss of the old one.
TEST_F(DeviceMonitor, TheOutputTheCaptureMovedToIsWatched) {
  host->add(FakeAudioHost::output("USB Out", "usb-out"));
  std::mutex mutex;
  std::optional<std::string> heard = "USB Out";
  ASSERT_TRUE(monitor->start_monitoring(input("Desk Mic"), output("USB Out"), [&]() -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    return heard;
  }));
  clock_->settle();
  clock_->advance(2s);
  {
    std::lock_guard lock(mutex);
    heard = "Desk Output";
  }
  remove("usb-out");
  for (int check = 0; check < 4; ++check) clock_->advance(5s);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(clock_->intervals().back(), 5s) << "nothing is missing";

  // The watched output itself going away is still reported.
  remove("out");
  clock_->advance(5s);
  clock_->advance(2s);
  EXPECT_EQ(drain(), std::vector{DeviceEvent::disconnected("Desk Output", DeviceMonitorType::SystemAudio)});
}

TEST_F(DeviceMonitor, AChangeOfTheDeviceListWakesACheckAtOnce) {
  start(input("Desk Mic"), output("Desk Output"));
  clock_->advance(2s);
  drain(true);
  host->disconnect("mic");  // the host tells its listeners: a check without the clock moving
  clock_->settle();
  EXPECT_TRUE(drain().empty());
  host->change(platform::audio_host::Change::DeviceAdded);
  clock_->settle();
  EXPECT_EQ(drain(), std::vector{DeviceEvent::disconnected("Desk Mic", DeviceMonitorType::Microphone)});
  // Playback and default changes are not the device list: no check.
  host->change(platform::audio_host::Change::DefaultsChanged);
  host->change(platform::audio_host::Change::PlaybackChanged);
  // An ignored change leaves nothing to wait for: this is the time a check it woke would need to
  // begin waiting on the clock.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock_->clock->waits_begun(), clock_->waits_seen());
}

TEST_F(DeviceMonitor, AFailedListingSkipsTheCheck) {
  start(input("Desk Mic"), nullptr);
  clock_->advance(2s);
  drain(true);
  remove("mic");
  {
    std::lock_guard lock(host->mutex);
    host->devices_error = "server gone";
  }
  for (int i = 0; i < 3; ++i) clock_->advance(5s);  // the interval stays at 5 s: nothing counted
  EXPECT_TRUE(drain(true).empty());
  {
    std::lock_guard lock(host->mutex);
    host->devices_error.reset();
  }
  clock_->advance(5s);
  // One missing check, and the count of listed devices changed.
  EXPECT_EQ(drain(true), std::vector{DeviceEvent::list_changed()});
  clock_->advance(2s);
  EXPECT_EQ(drain(), std::vector{DeviceEvent::disconnected("Desk Mic", DeviceMonitorType::Microphone)});
}

// Dropping the monitor ends its task, removes its listener from the host and closes the channel.
TEST_F(DeviceMonitor, DroppingTheMonitorStopsTheTaskAndClosesTheChannel) {
  start(input("Desk Mic"), nullptr);
  EXPECT_EQ(host->subscriber_count(), 1u);
  stop();
  EXPECT_EQ(host->subscriber_count(), 0u);
  EXPECT_FALSE(events->recv().has_value());
}

// The recording stop tells the monitor to end and waits for its task, the monitor still held.
TEST_F(DeviceMonitor, AStopWaitsForTheTaskToEnd) {
  EXPECT_TRUE(monitor->stop_monitoring(std::chrono::milliseconds(0))) << "nothing runs before a start";
  make();
  start(input("Desk Mic"), output("Desk Output"));
  EXPECT_EQ(host->subscriber_count(), 1u);
  EXPECT_TRUE(monitor->stop_monitoring(std::chrono::seconds(10)));
  EXPECT_EQ(host->subscriber_count(), 0u) << "the task has ended and let its listener go";
  EXPECT_TRUE(monitor->stop_monitoring(std::chrono::milliseconds(0))) << "a second stop finds it ended";
}

}  // namespace
}  // namespace app_lib::audio::device_monitor
