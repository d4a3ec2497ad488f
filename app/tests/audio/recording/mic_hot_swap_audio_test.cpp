// The microphone fallback against a real PulseAudio server (scripts/with-pulse-server): a
// recording captures from fake microphone A; fake microphone B, fed with a tone, is loaded and
// made the default input; A is unloaded. The page must hear "mic-device-switched" naming B within
// the monitor's and the fallback's timers, and the recording must go on hearing B.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "audio/capture/stream.h"
#include "audio/pulse_programs.h"
#include "audio/recording/mic_fallback.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_manager.h"
#include "platform/audio_host.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace app_lib::audio::recording_commands {
namespace {

using test_support::pulse::env;
using test_support::pulse::run;
using test_support::pulse::start;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using devices::configuration::AudioDevice;
using devices::configuration::DeviceType;

// Runs pactl with fixed arguments; its first output word (a module's index for load-module).
std::string pactl(const std::vector<std::string>& args) {
  std::string command = "pactl";
  for (const auto& a : args) command += " '" + a + "'";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  return out.substr(0, out.find_first_of(" \n"));
}

// One chunk as the recording received it.
struct Heard {
  std::uint64_t chunk_id = 0;  // from 0 for each capture stream
  double timestamp = 0;
  std::size_t samples = 0;
  float peak = 0;
};

class MicHotSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(env("BRISEL_PULSE_TEST_SERVER"), "1") << "run the audio tests under scripts/with-pulse-server";
    host = platform::audio_host::default_host();
  }

  void TearDown() override {
    running_flags(harness.app()).recording = false;
    {
      std::lock_guard lock(recording_area(harness.app()).manager.mutex);
      recording_area(harness.app()).manager.manager.reset();
    }
    stop_reading = true;
    if (reader.joinable()) reader.join();
    if (player > 0) {
      kill(player, SIGTERM);
      waitpid(player, nullptr, 0);
    }
    if (!default_source.empty()) pactl({"set-default-source", default_source});
    if (!default_sink.empty()) pactl({"set-default-sink", default_sink});
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) pactl({"unload-module", *it});
  }

  // A mono null sink and a source remapped from its monitor, listed as `name`.
  std::pair<std::string, std::string> load_microphone(const std::string& id, const std::string& name) {
    modules.push_back(pactl({"load-module", "module-null-sink", "sink_name=" + id + "_feed", "rate=48000", "channels=1",
                             "sink_properties=device.description=" + name + "Feed"}));
    const auto sink_module = modules.back();
    modules.push_back(pactl({"load-module", "module-remap-source", "source_name=" + id, "master=" + id + "_feed.monitor", "rate=48000",
                             "channels=1", "source_properties=device.description=" + name}));
    return {sink_module, modules.back()};
  }

  bool listed(const std::string& name) {
    auto all = host->devices();
    return all && std::any_of(all->begin(), all->end(), [&](const auto& d) { return d.name == name && d.can_record; });
  }

  // Ten seconds of a 440 Hz tone as raw 32-bit floats, played into the sink in the background.
  // A low latency keeps the null sink from handing its audio out in bursts of seconds, which
  // would be counted as audio the switch lost.
  void play_tone(const std::string& sink) {
    const auto raw = harness.root() / "tone.f32";
    {
      std::ofstream out(raw, std::ios::binary);
      for (int i = 0; i < 48000 * 10; ++i) {
        const float s = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 48000.0));
        out.write(reinterpret_cast<const char*>(&s), sizeof s);
      }
    }
    std::vector<std::string> args{"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=20",
                                  "--device=" + sink, raw.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&player, "paplay", nullptr, nullptr, argv.data(), environ), 0);
  }

  std::vector<Heard> heard_so_far() {
    std::lock_guard lock(mutex);
    return heard;
  }
  std::size_t samples_where(bool (*keep)(const Heard&)) {
    std::size_t n = 0;
    for (const auto& h : heard_so_far()) {
      if (keep(h)) n += h.samples;
    }
    return n;
  }

  test_support::LogCapture logs;
  test_support::CommandHarness harness{[](ipc::CommandTable&) {}};
  std::shared_ptr<platform::audio_host::AudioHost> host;
  std::vector<std::string> modules;
  std::string default_source;
  std::string default_sink;
  pid_t player = 0;

  std::mutex mutex;
  std::vector<Heard> heard;
  std::atomic<bool> stop_reading{false};
  std::thread reader;
};

TEST_F(MicHotSwap, ALostMicrophoneIsReplacedByTheNewDefaultAndTheRecordingHearsIt) {
  load_microphone("brisel_swap_mic_a", "SwapMicA");
  ASSERT_TRUE(test_support::eventually([&] { return listed("SwapMicA"); }, 5s));

  // The recording: capturing from A, the test output as its system device, watched.
  auto seams = recording_manager::ManagerSeams::defaults(harness.app().runtime());
  seams.monitor = device_monitor::MonitorSeams::for_app(harness.app());
  auto manager = std::make_unique<recording_manager::RecordingManager>(std::move(seams));
  auto state = manager->recording_state();
  state->start_recording();
  auto [tx, rx] = shell::unbounded_channel<recording_state::AudioChunk>();
  state->set_audio_sender(std::move(tx));
  reader = std::thread([this, rx = std::move(rx)]() mutable {
    while (!stop_reading) {
      auto got = rx.recv_for(50ms);
      if (auto* chunk = std::get_if<recording_state::AudioChunk>(&got)) {
        float peak = 0;
        for (float s : chunk->data) peak = std::max(peak, std::fabs(s));
        std::lock_guard lock(mutex);
        heard.push_back({chunk->chunk_id, chunk->timestamp, chunk->data.size(), peak});
      } else if (std::holds_alternative<shell::Closed>(got)) {
        break;
      }
    }
  });
  auto mic_a = std::make_shared<AudioDevice>(AudioDevice{"SwapMicA", DeviceType::Input});
  state->set_microphone_device(mic_a);
  state->set_system_device(std::make_shared<AudioDevice>(AudioDevice{env("BRISEL_PULSE_SINK_DESCRIPTION"), DeviceType::Output}));
  auto stream = stream::AudioStream::create(harness.runtime(), *host, mic_a, state, recording_state::DeviceType::Microphone);
  ASSERT_TRUE(stream) << stream.error();
  manager->stream_manager().set_mic_stream(std::move(*stream));
  ASSERT_TRUE(start_device_watch(harness.app(), *manager));
  recording_area(harness.app()).mic_fallback_failed_attempts = 0;
  {
    std::lock_guard lock(recording_area(harness.app()).manager.mutex);
    recording_area(harness.app()).manager.manager = std::move(manager);
  }
  running_flags(harness.app()).recording = true;
  ASSERT_TRUE(test_support::eventually([&] { return samples_where([](const Heard&) { return true; }) >= 48000; }, 10s)) << "A delivers nothing";

  // B, playing a tone, becomes the default input.
  const auto [feed_b, mic_b] = load_microphone("brisel_swap_mic_b", "SwapMicB");
  ASSERT_TRUE(test_support::eventually([&] { return listed("SwapMicB"); }, 5s));
  play_tone("brisel_swap_mic_b_feed");
  default_source = env("BRISEL_PULSE_MIC");
  pactl({"set-default-source", "brisel_swap_mic_b"});
  ASSERT_TRUE(test_support::eventually(
      [&] {
        auto d = host->default_input_device();
        return d && *d && (*d)->name == "SwapMicB";
      },
      5s));
  // Nothing has been loud so far: A only ever heard silence.
  ASSERT_EQ(samples_where([](const Heard& h) { return h.peak > 0.01f; }), 0u);

  // A goes away.
  const auto a_module = modules[1];
  modules.erase(modules.begin() + 1);
  const auto lost_at = Clock::now();
  pactl({"unload-module", a_module});
  auto switched = harness.wait_for_event("mic-device-switched", 8s);
  const auto switch_time = std::chrono::duration<double>(Clock::now() - lost_at).count();
  ASSERT_TRUE(switched) << "no switch event";
  EXPECT_EQ(switched->payload, (nlohmann::json{{"device_name", "SwapMicB"}}));
  // The monitor's wake checks right away and rechecks after 2 s; the fallback then waits 150 ms,
  // wakes the output for 150 ms and waits 50 ms before it opens B: about 2.4 s in all.
  EXPECT_LT(switch_time, 4.0);
  std::cout << "switch event " << switch_time << " s after A was unloaded\n";

  // Our swap ran, not the server's own move of the stream.
  EXPECT_EQ(logs.count("[HOT_SWAP] Mic hot-swap to 'SwapMicB' completed"), 1u);
  EXPECT_EQ(logs.count("[MIC_FALLBACK] Falling back 'SwapMicA' → 'SwapMicB'"), 1u);
  EXPECT_EQ(state->get_microphone_device()->name, "SwapMicB");
  for (const auto& e : harness.events()) EXPECT_NE(e.name, "mic-swap-failed") << e.payload.dump();
  EXPECT_EQ(recording_area(harness.app()).mic_fallback_failed_attempts.load(), 0u);

  // The recording goes on from B: a second of the tone, counted by samples.
  ASSERT_TRUE(test_support::eventually([&] { return samples_where([](const Heard& h) { return h.peak > 0.01f; }) >= 48000; }, 10s))
      << "the tone on B never reached the recording";

  // What the switch lost: from the end of A's last chunk to the start of B's first (B's stream
  // numbers its chunks from 0 again). Chunks are stamped when they arrive, so a chunk's audio
  // ends at its stamp.
  const auto all = heard_so_far();
  ASSERT_FALSE(all.empty());
  const auto first_b = std::find_if(all.begin() + 1, all.end(), [](const Heard& h) { return h.chunk_id == 0; });
  ASSERT_NE(first_b, all.end());
  const double a_end = std::prev(first_b)->timestamp;
  const double b_start = first_b->timestamp - static_cast<double>(first_b->samples) / 48000.0;
  const double lost = b_start - a_end;
  std::cout << "audio lost in the switch: " << lost << " s\n";
  RecordProperty("audio_lost_ms", static_cast<int>(lost * 1000));
  RecordProperty("switch_event_ms", static_cast<int>(switch_time * 1000));
  EXPECT_GT(lost, 0.0);
  EXPECT_LT(lost, switch_time + 0.5);
}

// The default output changes and the old one is removed: the system audio's capture moves to the
// new default by itself, and the device monitor watches where it moved instead of reporting the
// old output lost every few seconds until the stop.
TEST_F(MicHotSwap, TheOutputTheSystemAudioMovedToIsWatched) {
  const auto output = [&](const std::string& id, const std::string& name) {
    modules.push_back(pactl({"load-module", "module-null-sink", "sink_name=" + id, "rate=48000", "channels=2",
                             "sink_properties=device.description=" + name}));
    return modules.back();
  };
  const auto first = output("brisel_move_out_a", "MoveOutA");
  default_sink = env("BRISEL_PULSE_SINK");
  pactl({"set-default-sink", "brisel_move_out_a"});
  ASSERT_TRUE(test_support::eventually(
      [&] {
        auto d = host->default_output_device();
        return d && *d && (*d)->name == "MoveOutA";
      },
      5s));

  auto seams = recording_manager::ManagerSeams::defaults(harness.app().runtime());
  seams.monitor = device_monitor::MonitorSeams::for_app(harness.app());
  auto manager = std::make_unique<recording_manager::RecordingManager>(std::move(seams));
  auto state = manager->recording_state();
  state->start_recording();
  auto [tx, rx] = shell::unbounded_channel<recording_state::AudioChunk>();
  state->set_audio_sender(std::move(tx));
  auto out_a = std::make_shared<AudioDevice>(AudioDevice{"MoveOutA", DeviceType::Output});
  state->set_system_device(out_a);
  auto stream = stream::AudioStream::create(harness.runtime(), *host, out_a, state, recording_state::DeviceType::System);
  ASSERT_TRUE(stream) << stream.error();
  manager->stream_manager().set_system_stream(std::move(*stream));
  ASSERT_TRUE(start_device_watch(harness.app(), *manager));
  {
    std::lock_guard lock(recording_area(harness.app()).manager.mutex);
    recording_area(harness.app()).manager.manager = std::move(manager);
  }
  running_flags(harness.app()).recording = true;

  output("brisel_move_out_b", "MoveOutB");
  pactl({"set-default-sink", "brisel_move_out_b"});
  std::erase(modules, first);
  pactl({"unload-module", first});
  ASSERT_TRUE(test_support::eventually([&] { return state->get_system_device() && state->get_system_device()->name == "MoveOutB"; }, 10s))
      << "the capture did not move to the new default output";
  // Taken over before the old output's second missing check, so it is never reported lost.
  ASSERT_TRUE(test_support::eventually(
      [&] { return logs.count("[DEVICE_MONITOR] Updated tracked system audio: 'MoveOutA' → 'MoveOutB' (the capture moved)") == 1; }, 10s));
  EXPECT_EQ(logs.count("❌ Device 'MoveOutA' (SystemAudio) disconnected!"), 0u);
}

}  // namespace
}  // namespace app_lib::audio::recording_commands
