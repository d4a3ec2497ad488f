// The microphone fallback and hot swap on the fake audio host, with a live recording in
// (*area_).manager capturing from "Headset". The fallback's waits go through a seam that records
// them and lets a test act at a given wait (stop the recording, change the default input, ...).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "audio/capture/stream.h"
#include "audio/recording/mic_fallback.h"
#include "audio/transcription/worker.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_manager.h"
#include "support/eventually.h"
#include "support/fake_audio_host.h"
#include "support/log_capture.h"

namespace app_lib::audio::recording_commands {
namespace {

using namespace std::chrono_literals;
using devices::configuration::AudioDevice;
using devices::configuration::DeviceType;
using device_monitor::DeviceEvent;
using device_monitor::DeviceMonitorType;
using nlohmann::json;
using recording_manager::RecordingManager;
using recording_state::RecordingState;
using test_support::FakeAudioHost;
using ah_device = platform::audio_host::DeviceInfo;

struct Emitted {
  std::string name;
  json payload;
  bool operator==(const Emitted&) const = default;
};
void PrintTo(const Emitted& e, std::ostream* os) { *os << e.name << " " << e.payload.dump(); }

class MicFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_shared<FakeAudioHost>();
    host->add(FakeAudioHost::input("Headset", "headset"));
    host->add(FakeAudioHost::input("Desk Mic", "desk"));
    host->add(FakeAudioHost::output("Desk Output", "out"));
    host->default_input = "desk";
    host->default_output = "out";
    (*area_).mic_swap_in_progress = false;
    (*area_).mic_fallback_failed_attempts = 0;
    state = install_recording();
  }

  // The manager goes first: dropping its monitor closes the channel an event processor waits on.
  void TearDown() override {
    (*area_->running).recording = false;
    (*area_->running).stopping = false;
    {
      std::lock_guard lock((*area_).manager.mutex);
      (*area_).manager.manager.reset();
    }
    join_all();
  }

  // A recording capturing from Headset, with Desk Output as its system device, put into
  // (*area_).manager as the live one; its chunks reach `chunks`.
  std::shared_ptr<RecordingState> install_recording() {
    recording_manager::ManagerSeams seams;
    seams.runtime = &runtime;
    seams.host = host;
    seams.monitor = device_monitor::MonitorSeams{host, [](shell::Task) {}, brisel_core::sync::system_clock()};
    seams.state_clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(state_now.load())); };
    auto manager = std::make_unique<RecordingManager>(std::move(seams));
    auto recording = manager->recording_state();
    recording->start_recording();
    auto [tx, rx] = shell::unbounded_channel<recording_state::AudioChunk>();
    recording->set_audio_sender(std::move(tx));
    chunks.emplace(std::move(rx));
    auto headset = std::make_shared<AudioDevice>(AudioDevice{"Headset", DeviceType::Input});
    recording->set_microphone_device(headset);
    recording->set_system_device(std::make_shared<AudioDevice>(AudioDevice{"Desk Output", DeviceType::Output}));
    auto stream = stream::AudioStream::create(runtime, *host, headset, recording, recording_state::DeviceType::Microphone);
    EXPECT_TRUE(stream) << stream.error();
    if (stream) manager->stream_manager().set_mic_stream(std::move(*stream));
    std::lock_guard lock((*area_).manager.mutex);
    (*area_).manager.manager = std::move(manager);
    (*area_->running).recording = true;
    return recording;
  }

  HotSwapSeams seams() {
    return HotSwapSeams{
        &runtime,
        host,
        [this](shell::Task task) {
          std::lock_guard lock(mutex);
          ++spawned;
          threads.emplace_back(std::move(task));
        },
        [this](std::chrono::milliseconds wait) {
          step("sleep " + std::to_string(wait.count()));
          if (on_sleep) on_sleep(wait);
        },
        [this](std::string speaker) -> std::expected<void, std::string> {
          step("wake " + speaker);
          return wake_result;
        },
        [this](std::string_view name, const json& payload) {
          std::lock_guard lock(mutex);
          emitted.push_back({std::string(name), payload});
        },
        area_,
    };
  }
  // The recording's state the fallbacks act on, of no application.
  std::shared_ptr<RecordingArea> area_ =
      std::make_shared<RecordingArea>(std::make_shared<RunningFlags>(), std::make_shared<transcription::worker::LiveProgress>());

  void fall_back() { trigger_mic_fallback_to_default(seams(), "Headset", state); }

  void step(std::string what) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(what));
  }
  std::vector<Emitted> events() {
    std::lock_guard lock(mutex);
    return emitted;
  }
  // The devices that have an open, playing input stream.
  std::vector<std::string> capturing() const {
    std::vector<std::string> out;
    for (const auto& s : host->open_streams()) {
      if (s.kind == FakeAudioHost::Kind::Input && s.playing) out.push_back(s.device_id);
    }
    return out;
  }
  void set_default_input(std::optional<std::string> id) {
    std::lock_guard lock(host->mutex);
    host->default_input = std::move(id);
  }
  void set_stale_default(std::optional<std::string> name) {
    std::lock_guard lock(host->mutex);
    host->stale_default_input = std::move(name);
  }
  void join_all() {
    for (;;) {
      std::thread next;
      {
        std::lock_guard lock(mutex);
        if (threads.empty()) return;
        next = std::move(threads.front());
        threads.erase(threads.begin());
      }
      next.join();
    }
  }

  static Emitted switched(std::string name) { return {"mic-device-switched", {{"device_name", std::move(name)}}}; }
  static Emitted failed(std::string name, std::string error) {
    return {"mic-swap-failed", {{"device_name", std::move(name)}, {"error", std::move(error)}}};
  }

  // The recording's durations run on this clock (nanoseconds), moved by the test.
  std::atomic<std::int64_t> state_now{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
  test_support::LogCapture logs{"debug"};
  shell::Runtime runtime{2};
  std::shared_ptr<FakeAudioHost> host;
  std::shared_ptr<RecordingState> state;
  std::optional<recording_state::AudioReceiver> chunks;
  std::function<void(std::chrono::milliseconds)> on_sleep;
  std::expected<void, std::string> wake_result;

  std::mutex mutex;
  std::vector<std::string> steps;
  std::vector<Emitted> emitted;
  std::vector<std::thread> threads;
  int spawned = 0;
};

// The default input already names another device: after 150 ms the output is woken, the old
// stream closed, and after 50 ms the new one opened and installed; the recording hears it.
TEST_F(MicFallback, SwapsToTheDefaultInputAndTheRecordingGoesOnFromIt) {
  (*area_).mic_fallback_failed_attempts = 2;
  ASSERT_EQ(capturing(), std::vector<std::string>{"headset"});
  fall_back();

  EXPECT_EQ(events(), std::vector{switched("Desk Mic")});
  EXPECT_EQ(steps, (std::vector<std::string>{"sleep 150", "wake Desk Output", "sleep 50"}));
  EXPECT_EQ((*area_).mic_fallback_failed_attempts.load(), 0u);
  EXPECT_FALSE((*area_).mic_swap_in_progress.load());
  EXPECT_EQ(capturing(), std::vector<std::string>{"desk"});
  EXPECT_EQ(state->get_microphone_device()->name, "Desk Mic");

  const std::vector<float> tone(4800, 0.25f);
  EXPECT_EQ(host->deliver_floats("headset", tone), 0);
  EXPECT_EQ(host->deliver_floats("desk", tone), 1);
  auto chunk = chunks->try_recv();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->device_type, recording_state::DeviceType::Microphone);
  EXPECT_EQ(logs.count("[MIC_FALLBACK] Fallback complete: now recording via 'Desk Mic'"), 1u);
}

// The pre-swap wake is tried on the recording's output; without one, or when it fails, the swap
// still runs.
TEST_F(MicFallback, TheWakeIsBestEffort) {
  struct Case {
    bool system_device;
    std::expected<void, std::string> wake;
    std::vector<std::string> steps;
    std::string log;
  };
  for (const auto& c : std::vector<Case>{
           {false, {}, {"sleep 150", "sleep 50"}, "[MIC_FALLBACK] No system device recorded — skipping pre-swap wake"},
           {true, std::unexpected(std::string("No output device available for wake")), {"sleep 150", "wake Desk Output", "sleep 50"},
            "[MIC_FALLBACK] Pre-swap audio wake failed: No output device available for wake — proceeding anyway"},
       }) {
    SCOPED_TRACE(c.log);
    steps.clear();
    emitted.clear();
    set_default_input(state->get_microphone_device()->name == "Headset" ? "desk" : "headset");
    const auto target = state->get_microphone_device()->name == "Headset" ? "Desk Mic" : "Headset";
    if (!c.system_device) state->set_system_device(nullptr);
    wake_result = c.wake;
    trigger_mic_fallback_to_default(seams(), state->get_microphone_device()->name, state);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(events(), std::vector{switched(target)});
    EXPECT_EQ(logs.count(c.log), 1u);
    state->set_system_device(std::make_shared<AudioDevice>(AudioDevice{"Desk Output", DeviceType::Output}));
  }
}

// The default input still names the lost device after 150 ms and after 300 ms more: a failure,
// counted; the third of a recording is also the terminal one, and a fourth is not tried.
TEST_F(MicFallback, ADefaultInputStuckOnTheLostDeviceFailsAndTheThirdFailureIsTerminal) {
  host->disconnect("headset");
  set_stale_default("Headset");
  const auto stuck = failed("Headset", "System default input still reports disconnected device after retry");
  const Emitted exhausted{"mic-recovery-exhausted", {{"device_name", "Headset"}}};
  const std::vector<std::vector<Emitted>> expected{{stuck}, {stuck}, {stuck, exhausted}, {}};
  for (std::size_t attempt = 0; attempt < expected.size(); ++attempt) {
    SCOPED_TRACE(attempt + 1);
    emitted.clear();
    steps.clear();
    fall_back();
    EXPECT_EQ(events(), expected[attempt]);
    EXPECT_EQ(steps, (attempt < 3 ? std::vector<std::string>{"sleep 150", "sleep 300"} : std::vector<std::string>{}));
    EXPECT_EQ((*area_).mic_fallback_failed_attempts.load(), std::min<std::uint32_t>(attempt + 1, 3));
  }
  EXPECT_EQ(logs.count("[MIC_FALLBACK] 3 failed attempts reached — giving up on 'Headset' (terminal event already announced)"), 1u);
  EXPECT_EQ(state->get_microphone_device()->name, "Headset");  // nothing was swapped
  EXPECT_FALSE((*area_).mic_swap_in_progress.load());
}

TEST_F(MicFallback, TheDefaultInputIsReadAgainAfter300ms) {
  struct Case {
    std::string label;
    std::function<void()> during_second_wait;
    std::vector<Emitted> events;
  };
  host->disconnect("headset");
  for (const auto& c : std::vector<Case>{
           {"settles on another device", [this] { set_default_input("desk"); }, {switched("Desk Mic")}},
           {"no default any more: the microphone that is listed", [this] { set_default_input(std::nullopt); }, {switched("Desk Mic")}},
       }) {
    SCOPED_TRACE(c.label);
    emitted.clear();
    set_stale_default("Headset");
    on_sleep = [&](std::chrono::milliseconds wait) {
      if (wait != 300ms) return;
      set_stale_default(std::nullopt);
      c.during_second_wait();
    };
    trigger_mic_fallback_to_default(seams(), "Headset", state);
    EXPECT_EQ(events(), c.events);
    state->set_microphone_device(std::make_shared<AudioDevice>(AudioDevice{"Headset", DeviceType::Input}));
  }
}

TEST_F(MicFallback, ADefaultInputThatCannotBeReadFailsWithTheLostName) {
  {
    std::lock_guard lock(host->mutex);
    host->devices_error = "Connection refused";
  }
  fall_back();
  EXPECT_EQ(events(), std::vector{failed("Headset", "Failed to query default input: Connection refused")});
  EXPECT_EQ((*area_).mic_fallback_failed_attempts.load(), 1u);
}

// A failed swap is retried once after 500 ms; a second failure reaches the pages with the new
// device's name and counts.
TEST_F(MicFallback, AFailedSwapIsRetriedOnce) {
  for (const bool retry_succeeds : {true, false}) {
    SCOPED_TRACE(retry_succeeds ? "retry succeeds" : "retry fails");
    const std::string target = retry_succeeds ? "Desk Mic" : "Headset";  // the second round falls back from Desk Mic
    emitted.clear();
    steps.clear();
    (*area_).mic_fallback_failed_attempts = 0;
    {
      std::lock_guard lock(host->mutex);
      host->build_error = "device busy";
    }
    on_sleep = [&](std::chrono::milliseconds wait) {
      if (wait == 500ms && retry_succeeds) {
        std::lock_guard lock(host->mutex);
        host->build_error.reset();
      }
    };
    trigger_mic_fallback_to_default(seams(), state->get_microphone_device()->name, state);
    EXPECT_EQ(steps, (std::vector<std::string>{"sleep 150", "wake Desk Output", "sleep 50", "sleep 500", "sleep 50"}));
    if (retry_succeeds) {
      EXPECT_EQ(events(), std::vector{switched("Desk Mic")});
      EXPECT_EQ(capturing(), std::vector<std::string>{"desk"});
      EXPECT_EQ((*area_).mic_fallback_failed_attempts.load(), 0u);
    } else {
      EXPECT_EQ(events(), std::vector{failed(target, "Failed to create mic stream: device busy")});
      // The old stream was taken out: the recording has no microphone until a later fallback.
      EXPECT_TRUE(capturing().empty());
      EXPECT_EQ((*area_).mic_fallback_failed_attempts.load(), 1u);
    }
    set_default_input("headset");
  }
}

TEST_F(MicFallback, AFallbackWhileAnotherRunsIsSkipped) {
  on_sleep = [&](std::chrono::milliseconds wait) {
    if (wait == 150ms) fall_back();
  };
  fall_back();
  EXPECT_EQ(events(), std::vector{switched("Desk Mic")});
  EXPECT_EQ(logs.count("[MIC_FALLBACK] Swap already in progress — skipping fallback for 'Headset'"), 1u);
  EXPECT_FALSE((*area_).mic_swap_in_progress.load());
}

// A recording that stops or is replaced while the fallback waits is left alone: no event, no
// count, and a stream opened for it is never installed.
TEST_F(MicFallback, ARecordingThatEndsOrChangesMeanwhileIsLeftAlone) {
  struct Case {
    std::string label;
    std::chrono::milliseconds at;
    std::function<void()> act;
    std::string log;
    std::vector<std::string> capturing;
  };
  for (const auto& c : std::vector<Case>{
           {"not recording", 0ms, [this] { (*area_->running).recording = false; }, "[MIC_FALLBACK] Not recording — skipping fallback for 'Headset'", {"headset"}},
           {"stopping during the first wait", 150ms, [this] { (*area_->running).stopping = true; },
            "[MIC_FALLBACK] Session no longer live after wait — aborting fallback for 'Headset'", {"headset"}},
           {"another recording during the swap", 50ms, [this] { install_recording(); },
            "[MIC_FALLBACK] Fallback swap failed: Session changed during hot-swap — discarding stale mic stream", {"headset"}},
           {"stopped during the swap", 50ms,
            [this] {
              (*area_->running).recording = false;
              std::lock_guard lock((*area_).manager.mutex);
              (*area_).manager.manager.reset();
            },
            "[MIC_FALLBACK] Fallback swap failed: Recording manager gone during hot-swap", {}},
       }) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    steps.clear();
    emitted.clear();
    if (c.at == 0ms) c.act();
    on_sleep = [&](std::chrono::milliseconds wait) {
      if (wait == c.at) c.act();
    };
    fall_back();
    EXPECT_TRUE(events().empty());
    EXPECT_EQ((*area_).mic_fallback_failed_attempts.load(), 0u);
    EXPECT_EQ(logs.count(c.log), 1u);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "sleep 500"), 0) << "no retry for a recording that is gone";
    EXPECT_EQ(capturing(), c.capturing);  // the new recording's Headset stream, or nothing at all
    EXPECT_FALSE((*area_).mic_swap_in_progress.load());
  }
}

// The monitor of an output records the other side of the call, never the user. With no
// microphone left the recording keeps waiting for its own (the pages are told once, however often
// the monitor repeats the loss), owes its time as silence and opens it again when it is back; a
// microphone that is there is taken instead and kept when the lost one comes back.
TEST_F(MicFallback, AMonitorIsNeverTheMicrophone) {
  struct Case {
    std::string label;
    std::function<void()> arrange;  // what is left once the headset is gone
    std::vector<Emitted> on_loss;
    std::string recording_on;
    std::vector<Emitted> on_return;
    std::string capturing_after;
  };
  const auto only = [this](FakeAudioHost* h, std::optional<std::string> default_input, ah_device extra) {
    h->disconnect("desk");
    h->add(extra);
    set_default_input(std::move(default_input));
  };
  auto monitor = FakeAudioHost::input("Monitor of Desk Output", "out.monitor");
  monitor.monitor_of = "out";
  auto loopback = FakeAudioHost::input("Loopback", "loopback");
  loopback.device_class = "monitor";
  const Emitted lost{"mic-device-lost", {{"device_name", "Headset"}}};
  const Emitted back{"mic-device-back", {{"device_name", "Headset"}}};
  for (const auto& c : std::vector<Case>{
           {"the default input is the output's monitor", [&] { only(host.get(), "out.monitor", monitor); }, {lost}, "Headset", {back}, "headset"},
           {"no default input, a monitor by its class", [&] { only(host.get(), std::nullopt, loopback); }, {lost}, "Headset", {back}, "headset"},
           {"another microphone is there", [&] {
              host->add(monitor);
              set_default_input("out.monitor");
            },
            {switched("Desk Mic")}, "Desk Mic", {}, "desk"},
       }) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    emitted.clear();
    spawned = 0;
    // The recording's clock runs from its first samples: the outage is measured on it.
    ASSERT_EQ(host->deliver_floats("headset", std::vector<float>(4800, 0.1f)), 1);
    ASSERT_TRUE(chunks->try_recv());
    c.arrange();
    host->disconnect("headset");

    auto [tx, rx] = shell::unbounded_channel<DeviceEvent>();
    spawn_device_event_processor(seams(), std::move(rx), state);
    tx.send(DeviceEvent::disconnected("Headset", DeviceMonitorType::Microphone));
    EXPECT_TRUE(test_support::eventually([&] { return !events().empty(); })) << "the first fallback's outcome";
    tx.send(DeviceEvent::disconnected("Headset", DeviceMonitorType::Microphone));  // the monitor's repeat
    EXPECT_TRUE(test_support::eventually([&] { return spawned == 3 && !(*area_).mic_swap_in_progress.load(); }));
    EXPECT_EQ(events(), c.on_loss);
    EXPECT_EQ(state->get_microphone_device()->name, c.recording_on);
    EXPECT_EQ((*area_).mic_fallback_failed_attempts.load(), 0u);

    host->add(FakeAudioHost::input("Headset", "headset"));
    state_now += std::chrono::nanoseconds(5s).count();
    tx.send(DeviceEvent::reconnected("Headset", DeviceMonitorType::Microphone));
    {
      auto closing = std::move(tx);
    }
    join_all();
    auto expected = c.on_loss;
    expected.insert(expected.end(), c.on_return.begin(), c.on_return.end());
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(capturing(), std::vector<std::string>{c.capturing_after});
    EXPECT_EQ(state->get_microphone_device()->name, c.capturing_after == "headset" ? "Headset" : "Desk Mic");

    // The microphone's first samples after the outage carry its silence.
    ASSERT_EQ(host->deliver_floats(c.capturing_after, std::vector<float>(4800, 0.1f)), 1);
    auto chunk = chunks->try_recv();
    while (chunk && chunk->device_type != recording_state::DeviceType::Microphone) chunk = chunks->try_recv();
    ASSERT_TRUE(chunk);
    // Away from the end of the first chunk to the start of this one: 5 s less 0.1 s.
    EXPECT_NEAR(static_cast<double>(chunk->gap_before), 4.9 * 48000, 48);
  }
}

TEST_F(MicFallback, TheRecordingStartWatchesTheRecordingsDevices) {
  RecordingManager* live = nullptr;
  {
    std::lock_guard lock((*area_).manager.mutex);
    live = (*area_).manager.manager.get();
  }
  ASSERT_TRUE(start_device_watch(seams(), *live));
  EXPECT_EQ(spawned, 1);  // the event processor, on the monitor's events
  EXPECT_FALSE(live->take_device_events());
  EXPECT_EQ(logs.count("🔍 Monitoring microphone: 'Headset' (Bluetooth: false)"), 1u);
  EXPECT_EQ(logs.count("🔍 Monitoring system audio: 'Desk Output' (Bluetooth: false)"), 1u);

  recording_manager::ManagerSeams idle_seams;
  idle_seams.runtime = &runtime;
  idle_seams.host = host;
  idle_seams.monitor = device_monitor::MonitorSeams{host, [](shell::Task) {}, brisel_core::sync::system_clock()};
  RecordingManager idle(std::move(idle_seams));
  auto refused = start_device_watch(seams(), idle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No devices to monitor");
  EXPECT_EQ(spawned, 1);
}

// The event processor starts a fallback for a lost microphone only; reconnects, lost outputs and
// list changes are logged, and everything is ignored while no recording runs.
TEST_F(MicFallback, TheEventProcessorFallsBackOnlyForALostMicrophone) {
  auto [tx, rx] = shell::unbounded_channel<DeviceEvent>();
  spawn_device_event_processor(seams(), std::move(rx), state);
  tx.send(DeviceEvent::list_changed());
  tx.send(DeviceEvent::disconnected("Desk Output", DeviceMonitorType::SystemAudio));
  tx.send(DeviceEvent::disconnected("Headset", DeviceMonitorType::Microphone));
  {
    auto closing = std::move(tx);
  }
  join_all();
  EXPECT_EQ(spawned, 2);  // the processor and one fallback
  EXPECT_EQ(events(), std::vector{switched("Desk Mic")});

  // Sticky: the lost device coming back changes nothing; and after the recording nothing counts.
  auto [tx2, rx2] = shell::unbounded_channel<DeviceEvent>();
  spawn_device_event_processor(seams(), std::move(rx2), state);
  tx2.send(DeviceEvent::reconnected("Headset", DeviceMonitorType::Microphone));
  const auto sticky = "[DEVICE_EVENTS] Device reconnected: 'Headset' (Microphone) — staying on current mic (fallback is sticky)";
  EXPECT_TRUE(test_support::eventually([&] { return logs.count(sticky) > 0; })) << "the sticky fallback's line";
  (*area_->running).recording = false;
  tx2.send(DeviceEvent::disconnected("Desk Mic", DeviceMonitorType::Microphone));
  {
    auto closing = std::move(tx2);
  }
  join_all();
  EXPECT_EQ(spawned, 3);
  EXPECT_EQ(events(), std::vector{switched("Desk Mic")});
  EXPECT_EQ(capturing(), std::vector<std::string>{"desk"});
  EXPECT_EQ(logs.count(sticky), 1u);
  EXPECT_EQ(logs.count("[DEVICE_EVENTS] Device disconnected: 'Desk Output' (SystemAudio)"), 1u);
  EXPECT_EQ(logs.count("[DEVICE_EVENTS] Recording stopped — ignoring event: DeviceDisconnected { device_name: \"Desk Mic\", device_type: "
                       "Microphone }"),
            1u);
  EXPECT_EQ(logs.count("[DEVICE_EVENTS] Background event processor stopped (channel closed)"), 2u);
}

}  // namespace
}  // namespace app_lib::audio::recording_commands
