// The audio host against a real PulseAudio server (scripts/with-pulse-server starts a private one
// with a null sink as the default output and a fake microphone): the device list, speech played
// with paplay and heard through the output's monitor, the playback detector, device changes, and
// a device that goes away under a running capture.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "audio/capture/backend_config.h"
#include "audio/capture/core_audio.h"
#include "audio/capture/stream.h"
#include "audio/capture/system_detector.h"
#include "audio/devices/device_change_listeners.h"
#include "audio/devices/device_detection.h"
#include "audio/devices/device_monitor.h"
#include "audio/devices/discovery.h"
#include "audio/fakes.h"
#include "audio/pulse_programs.h"
#include "audio/recording/audio_wake.h"
#include "platform/pulse_audio_host.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"

namespace app_lib::audio {
namespace {

using test_support::pulse::env;
using test_support::pulse::run;
using test_support::pulse::start;

using namespace std::chrono_literals;
namespace ah = platform::audio_host;
using devices::configuration::AudioDevice;
using devices::configuration::DeviceType;
using recording_state::AudioChunk;

// Each test gets its own scratch directory and its own host. The sound server behind them is
// shared, so a player or module that one test leaves behind would show up in another's listings
// and counts.
class PulseAudio : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test goes on to use `host` while it
  // is still null.
  void SetUp() override {
    ASSERT_EQ(env("BRISEL_PULSE_TEST_SERVER"), "1") << "run the audio tests under scripts/with-pulse-server";
    host = platform::pulse_audio::make_pulse_audio_host("Brisel tests");
  }

  // The index of a loaded module, from pactl's answer.
  std::string load_null_sink(const std::string& name, const std::string& description) {
    // pactl prints the new module's index on standard output, while std::system hands back only an
    // exit status. The output therefore goes through a file in the scratch directory.
    const auto out = scratch.path() / "module";
    // Both arguments go into a shell command unquoted, so they must hold no spaces or shell
    // characters. That is why the callers pass descriptions such as Brisel-Extra.
    const std::string command = "pactl load-module module-null-sink sink_name=" + name +
                                " rate=48000 channels=2 sink_properties=device.description=" + description + " > " + out.string();
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(out);
    // Reading with >> stops at whitespace, so pactl's newline is dropped and the index can be
    // passed on as an argument to unload-module.
    std::string index;
    in >> index;
    return index;
  }

  // Speech as a 16-bit WAV, and its samples.
  brisel_core::test_support::MonoAudio speech(const std::filesystem::path& wav) {
    auto spoken = brisel_core::test_support::espeak_to_wav("The quarterly numbers are in, and the budget holds.", wav);
    EXPECT_TRUE(spoken) << spoken.error();
    auto audio = brisel_core::test_support::read_wav(wav);
    EXPECT_TRUE(audio) << audio.error();
    return std::move(*audio);
  }

  brisel_core::test_support::ScratchDir scratch;
  std::shared_ptr<ah::AudioHost> host;
};

// Where the sound is: the first and last sample louder than `threshold`, in seconds, and the RMS
// between them.
struct Span {
  // All zeros also stands for "nothing was louder than the threshold".
  double start = 0, end = 0, rms = 0;
};
// Cutting to the audible part lets a capture be compared with its source although it begins and
// ends with an unknown amount of silence. Expects at least one sample.
Span active_span(std::span<const float> samples, double rate, float threshold) {
  // `first` starts past the end and `last` at 0, so if no sample is loud enough they stay crossed
  // and the check after the loop returns the empty span.
  std::size_t first = samples.size(), last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > threshold) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first > last) return {};
  // The + 1 keeps the last loud sample in the RMS. For example, at rate 48000 with first 4800 and
  // last 9600, the span is 0.1 s to 0.2 s and the RMS covers 4801 samples.
  return {first / rate, last / rate, test::rms(samples.subspan(first, last - first + 1))};
}

TEST_F(PulseAudio, ListsTheNullSinkItsMonitorAndTheFakeMicrophoneWithTheirKinds) {
  auto all = host->devices();
  ASSERT_TRUE(all) << all.error();
  // The pointer leads into `all`, which must stay alive and unchanged while sink, monitor and mic
  // are in use.
  const auto find = [&](const std::string& id) -> const ah::DeviceInfo* {
    for (const auto& d : *all) {
      if (d.id == id) return &d;
    }
    return nullptr;
  };
  const auto* sink = find(env("BRISEL_PULSE_SINK"));
  const auto* monitor = find(env("BRISEL_PULSE_SINK") + ".monitor");
  const auto* mic = find(env("BRISEL_PULSE_MIC"));
  // Fatal, since the three pointers are dereferenced from here on.
  ASSERT_TRUE(sink && monitor && mic);
  // An output is not itself recordable. What it plays is recorded through its monitor, which is a
  // separate entry in the list.
  EXPECT_TRUE(sink->can_play && !sink->can_record);
  EXPECT_EQ(sink->name, env("BRISEL_PULSE_SINK_DESCRIPTION"));
  EXPECT_EQ(sink->default_output, (ah::StreamConfig{2, 48000, ah::SampleFormat::F32}));
  // `monitor_of` carries the id of the output being monitored and is empty for the microphone,
  // which is what tells the two kinds of input apart.
  EXPECT_TRUE(monitor->can_record && monitor->monitor_of == sink->id);
  EXPECT_TRUE(mic->can_record && mic->monitor_of.empty());
  EXPECT_EQ(mic->name, env("BRISEL_PULSE_MIC_DESCRIPTION"));
  EXPECT_EQ(mic->default_input, (ah::StreamConfig{1, 48000, ah::SampleFormat::F32}));

  auto defaults_in = host->default_input_device();
  auto defaults_out = host->default_output_device();
  // There are two levels to check: the query may fail, or it may succeed and hold no default
  // device.
  ASSERT_TRUE(defaults_in && *defaults_in && defaults_out && *defaults_out);
  EXPECT_EQ((*defaults_in)->id, mic->id);
  EXPECT_EQ((*defaults_out)->id, sink->id);

  // What the pages receive: inputs (the monitors among them), then outputs.
  auto listed = devices::discovery::list_audio_devices(*host);
  ASSERT_TRUE(listed) << listed.error();
  // A missing entry gets the index listed->size(), because std::find then returns end().
  const auto index = [&](const AudioDevice& d) { return std::find(listed->begin(), listed->end(), d) - listed->begin(); };
  const AudioDevice mic_entry{mic->name, DeviceType::Input}, monitor_entry{monitor->name, DeviceType::Input},
      sink_entry{sink->name, DeviceType::Output};
  // This also fails if the microphone is missing, as its index would be the list's size and so not
  // below the output's.
  EXPECT_LT(index(mic_entry), index(sink_entry));
  EXPECT_LT(index(monitor_entry), index(sink_entry));
  // Without this check a missing output would pass unnoticed: its index would be the list's size,
  // and both inputs would still come before it.
  EXPECT_LT(index(sink_entry), static_cast<std::ptrdiff_t>(listed->size()));

  // The monitor is a virtual device; the null sink says nothing of a bus.
  EXPECT_EQ(device_detection::detect(monitor->name, 512, 48000, host.get()), device_detection::InputDeviceKind::Wired);
  EXPECT_EQ(device_detection::detect(mic->name, 512, 16000, host.get()), device_detection::InputDeviceKind::Unknown);
}

TEST_F(PulseAudio, SpeechPlayedOnTheOutputIsCapturedFromItsMonitorWithItsLengthAndEnergy) {
  const auto wav = scratch.path() / "speech.wav";
  const auto spoken = speech(wav);
  const double seconds = static_cast<double>(spoken.samples.size()) / spoken.rate;
  // The source is measured with the same 0.02 threshold as the capture further down, so quiet
  // edges are cut from both in the same way.
  const auto expected = active_span(spoken.samples, spoken.rate, 0.02f);

  capture::backend_config::set_current_backend(capture::backend_config::AudioCaptureBackend::CoreAudio);
  shell::Runtime runtime(2);
  test::CapturedChunks sink;
  // Devices are named here by their description, not by the server's id, as in the listing tested
  // above.
  auto device = std::make_shared<const AudioDevice>(AudioDevice{env("BRISEL_PULSE_SINK_DESCRIPTION"), DeviceType::Output});
  auto stream = stream::AudioStream::create(runtime, *host, device, sink.state, recording_state::DeviceType::System);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(stream->is_system_capture());

  // Started only once the capture exists, so the beginning of the speech is not missed.
  auto player = start({"paplay", "--device=" + env("BRISEL_PULSE_SINK"), wav.string()});
  // Stop by sample count: once sound has begun, the speech's length and a second more.
  std::vector<float> heard;
  // Index into `heard` of the first sample above the threshold. While it is empty only silence has
  // arrived, and the loop goes on whatever the amount.
  std::optional<std::size_t> sound_at;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // For 3 s of speech first heard at sample 9600, the loop runs until 9600 + 4 * 48000 = 201600
  // samples have arrived. Counting samples instead of time keeps a slow machine from cutting the
  // speech short.
  while (!sound_at || heard.size() < *sound_at + static_cast<std::size_t>((seconds + 1.0) * 48000)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "heard " << heard.size() << " samples";
    // The bounded wait brings the loop back to the deadline check even if nothing arrives. A
    // result that is not a chunk is passed over.
    auto next = sink.receiver.recv_for(500ms);
    if (auto* chunk = std::get_if<AudioChunk>(&next)) {
      EXPECT_EQ(chunk->sample_rate, 48000u);
      EXPECT_EQ(chunk->device_type, recording_state::DeviceType::System);
      heard.insert(heard.end(), chunk->data.begin(), chunk->data.end());
      if (!sound_at) {
        // Searches from the start of `heard` for each chunk until sound is found, and then no
        // more.
        for (std::size_t i = 0; i < heard.size(); ++i) {
          if (std::fabs(heard[i]) > 0.02f) {
            sound_at = i;
            break;
          }
        }
      }
    }
  }
  EXPECT_EQ(player.get(), 0);
  stream::AudioStream::stop(std::move(*stream));

  const auto got = active_span(heard, 48000, 0.02f);
  // Lengths are compared, not positions, because the player starts at an unknown moment after the
  // capture. They may differ by 30 ms.
  EXPECT_NEAR(got.end - got.start, expected.end - expected.start, 0.03);
  // The mono voice played into a stereo output and mixed back to mono keeps its level.
  EXPECT_NEAR(got.rms, expected.rms, expected.rms * 0.1);
  EXPECT_TRUE(sink.state->errors().empty());
}

// 16-bit mono silence as a WAV file.
void write_silence(const std::filesystem::path& path, int seconds) {
  // Two bytes a sample: 5 seconds give 22050 * 2 * 5 = 220500 bytes.
  const std::uint32_t rate = 22050, bytes = rate * 2 * seconds;
  std::ofstream out(path, std::ios::binary);
  // Writes the bytes in the machine's own order, which matches WAV on a little-endian machine.
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // The RIFF size counts what follows it: the 44-byte header less its first 8 bytes, plus the
  // data. The comma operator runs the writes from left to right, so the fields keep their order.
  out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  out.write("data", 4), u32(bytes);
  std::vector<char> zeros(bytes, 0);
  out.write(zeros.data(), zeros.size());
}

TEST_F(PulseAudio, OnePlayersStreamCanBeHeardAlone) {
  const auto quiet = scratch.path() / "quiet.wav", wav = scratch.path() / "speech.wav";
  // The silent player has to outlast the start of the second player and both measurements, as a
  // stream that ends early fails the test in `loudest`.
  write_silence(quiet, 5);
  speech(wav);
  // A failed listing counts as no streams, so the polling below simply tries again.
  const auto indexes = [&] {
    std::vector<std::uint32_t> out;
    if (auto streams = host->playback_streams()) for (auto& s : *streams) out.push_back(s.index);
    return out;
  };
  // Started alone first, so that its stream can be recognised later by its index.
  auto silent_player = start({"paplay", "--device=" + env("BRISEL_PULSE_SINK"), quiet.string()});
  std::vector<std::uint32_t> before;
  (void)test_support::eventually([&] { return !(before = indexes()).empty(); }, 30s, 10ms);
  // Exactly one stream: another player on the server would make `before[0]` ambiguous.
  ASSERT_EQ(before.size(), 1u);
  auto speaker = start({"paplay", "--device=" + env("BRISEL_PULSE_SINK"), wav.string()});
  std::vector<std::uint32_t> both;
  (void)test_support::eventually([&] { return (both = indexes()).size() >= 2; }, 30s, 10ms);
  ASSERT_EQ(both.size(), 2u);
  // The listing's order is not relied on. With before = {7} and both = {9, 7}, the speaker is 9.
  const auto speaking = both[0] == before[0] ? both[1] : both[0];

  // Each capture hears only its own player: the speaker's is loud, the silent one's stays silent.
  const auto loudest = [&](std::uint32_t index) {
    // Passing a stream index narrows the capture to that one player instead of the whole output.
    auto tap = capture::core_audio::CoreAudioCapture::create(*host, index);
    EXPECT_TRUE(tap) << tap.error();
    auto running = std::move(*tap).stream();
    EXPECT_TRUE(running) << running.error();
    float peak = 0, sample = 0;
    // Only delivered samples are counted. A poll that yields neither a sample nor the end waits up
    // to 100 ms and tries again.
    for (std::size_t got = 0; got < 48000;) {
      const auto polled = (*running)->channel().poll(sample);
      if (polled == capture::core_audio::TapChannel::Poll::Ended) {
        // Not fatal, because the lambda returns a value. The peak so far is still returned to the
        // caller's check.
        ADD_FAILURE() << "the player's stream ended early: " << (*running)->channel().end_reason();
        break;
      }
      if (polled == capture::core_audio::TapChannel::Poll::Sample) {
        peak = std::max(peak, std::fabs(sample));
        ++got;
      } else {
        (*running)->channel().wait(100ms);
      }
    }
    return peak;
  };
  // The speaker is measured first, while its speech is still playing.
  EXPECT_GT(loudest(speaking), 0.05f);
  // Exactly zero: the silent file holds only zero samples, so any other value would be sound
  // leaking in from the speaker.
  EXPECT_EQ(loudest(before[0]), 0.0f);
  EXPECT_EQ(speaker.get(), 0);
  EXPECT_EQ(silent_player.get(), 0);
}

TEST_F(PulseAudio, TheDetectorReportsThePlayerStartingAndThenStopping) {
  const auto wav = scratch.path() / "speech.wav";
  speech(wav);
  test_support::CommandHarness h;
  // The detector's slot has to be in the app's state before the monitoring commands are called.
  ASSERT_TRUE(h.app().state().manage(std::make_shared<system_detector::SystemAudioDetectorSlot>()));
  // The command is given no host, so the test's host is set as the default for it and taken back
  // at the end.
  ah::set_default_host(host);
  // Monitoring begins before the player does, so that the player's start is a change to be
  // reported.
  auto watching = h.call("start_system_audio_monitoring");
  ASSERT_TRUE(watching) << watching.error();
  auto player = start({"paplay", "--device=" + env("BRISEL_PULSE_SINK"), wav.string()});
  auto started = h.wait_for_event("system-audio-started");
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->payload.is_array());
  // The payload is searched, not compared as a whole, so other entries beside paplay do no harm.
  EXPECT_NE(std::find(started->payload.begin(), started->payload.end(), "paplay"), started->payload.end()) << started->payload.dump();
  EXPECT_EQ(player.get(), 0);
  // The player has already exited here, so this event answers the end of its playback.
  auto stopped = h.wait_for_event("system-audio-stopped");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->payload.is_null());
  ASSERT_TRUE(h.call("stop_system_audio_monitoring"));
  ah::set_default_host(nullptr);
}

TEST_F(PulseAudio, LoadingAndUnloadingAnOutputIsSeenAsADeviceChange) {
  auto notifier = std::make_shared<device_monitor::DeviceChangeNotifier>();
  // Registered before the module is loaded, so the change cannot come too early. The guard is held
  // until the test ends.
  auto guard = device_monitor::register_device_change_listeners(*host, notifier);
  ASSERT_TRUE(guard);
  const auto module = load_null_sink("brisel_extra", "Brisel-Extra");
  ASSERT_TRUE(notifier->wait_for(5s));
  const auto names = [&] {
    std::vector<std::string> out;
    if (auto all = host->devices()) for (auto& d : *all) out.push_back(d.name);
    return out;
  };
  auto now = names();
  EXPECT_NE(std::find(now.begin(), now.end(), "Brisel-Extra"), now.end());
  // Drains late notices until 200 ms pass without one. Otherwise a leftover from loading could
  // satisfy the wait after the unload.
  while (notifier->wait_for(200ms)) {
  }  // the sink and its monitor may each be told
  ASSERT_EQ(run({"pactl", "unload-module", module}), 0);
  ASSERT_TRUE(notifier->wait_for(5s));
  now = names();
  EXPECT_EQ(std::find(now.begin(), now.end(), "Brisel-Extra"), now.end());
}

TEST_F(PulseAudio, AnInputWhoseDeviceGoesAwayReportsADisconnect) {
  const auto module = load_null_sink("brisel_unplug", "Brisel-Unplug");
  shell::Runtime runtime(2);
  test::CapturedChunks sink;
  // PulseAudio names a monitor "Monitor of " followed by its output's description, here the one
  // given to load_null_sink.
  auto device = std::make_shared<const AudioDevice>(AudioDevice{"Monitor of Brisel-Unplug", DeviceType::Input});
  auto stream = stream::AudioStream::create(runtime, *host, device, sink.state, recording_state::DeviceType::Microphone);
  ASSERT_TRUE(stream) << stream.error();
  // Unloading the module removes the output, and its monitor goes with it while the capture is
  // running.
  ASSERT_EQ(run({"pactl", "unload-module", module}), 0);
  EXPECT_TRUE(test_support::eventually([&] { return !sink.state->errors().empty(); }, 10s, 20ms)) << "the unplug went unseen";
  // Compared with a one-element list, so a second report of the same unplug would fail as well.
  EXPECT_EQ(sink.state->errors(), std::vector{recording_state::AudioError::DeviceDisconnected});
  // Stopping must still work on a stream whose device is already gone.
  stream::AudioStream::stop(std::move(*stream));
}

TEST_F(PulseAudio, TheFakeMicrophonePassesTheAccessCheckAndTheWakeUpPlaysOnTheOutput) {
  // These calls are checked only for reporting success; nothing here listens to what the wake-up
  // plays.
  EXPECT_TRUE(devices::discovery::verify_microphone_access_blocking(*host));
  EXPECT_TRUE(devices::discovery::trigger_audio_permission(*host, 50ms));
  shell::Runtime runtime(2);
  auto woken = recording_manager::wake_audio_connection(runtime, *host, env("BRISEL_PULSE_SINK_DESCRIPTION"), 50ms);
  EXPECT_TRUE(woken) << woken.error();
}

// The sound server crashes and is started again under a running capture: the stream's owner hears
// that the server went away, the stream is opened again on the new server and its samples flow
// again within seconds, and subscribers are told to look at the devices again.
TEST(PulseAudioRestart, AStreamIsOpenedAgainOnTheRestartedServer) {
  ASSERT_EQ(env("BRISEL_PULSE_TEST_SERVER"), "1") << "run the audio tests under scripts/with-pulse-server";
  brisel_core::test_support::ScratchDir scratch;
  // A server of the test's own, because restarting the shared one would cut off the other tests.
  test_support::pulse::OwnPulseServer server(scratch.path() / "pulse");
  ASSERT_GT(server.pid(), 0) << "pulseaudio could not be started";
  std::shared_ptr<ah::AudioHost> host = test_support::pulse::host_on(server, 5s);
  // Holds a copy, since each listing is local to one poll and gone after it.
  std::optional<ah::DeviceInfo> monitor;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        auto devices = host->devices();
        if (!devices) return false;
        for (auto& d : *devices) {
          if (d.id == "own_sink.monitor") monitor = d;
        }
        return monitor.has_value();
      },
      30s, 50ms))
      << "the server did not come up";

  // The callbacks may run outside the test's thread, hence the atomic counters and the mutex
  // around `errors`.
  std::atomic<std::size_t> samples{0};
  std::mutex errors_mutex;
  std::vector<ah::StreamError> errors;
  ah::InputCallbacks callbacks;
  // One channel of F32 is requested below, so each float is one sample: 4096 bytes count as 1024.
  callbacks.data = [&](std::span<const std::byte> bytes) { samples += bytes.size() / sizeof(float); };
  callbacks.error = [&](const ah::StreamError& error) {
    std::lock_guard lock(errors_mutex);
    errors.push_back(error);
  };
  auto stream = host->build_input_stream(*monitor, {1, 48000, ah::SampleFormat::F32}, callbacks);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  std::atomic<int> changes{0};
  auto subscription = host->subscribe([&](ah::Change) { ++changes; });
  // 24000 samples are half a second at 48000 a second. This proves the stream worked before the
  // restart.
  ASSERT_TRUE(test_support::eventually([&] { return samples.load() > 24000; }, 30s, 50ms)) << "the null output's monitor delivers nothing";

  ASSERT_TRUE(server.restart());
  // Returns a copy taken under the lock, so the checks can read it while the callback adds more.
  const auto errors_now = [&] {
    std::lock_guard lock(errors_mutex);
    return errors;
  };
  ASSERT_TRUE(test_support::eventually([&] { return !errors_now().empty(); }, 30s, 50ms)) << "the owner was not told";
  EXPECT_EQ(errors_now()[0].kind(), ah::StreamFailure::ServerGone) << errors_now()[0].message();
  // Read only after the error has arrived, so samples from before the crash do not pass for new
  // ones. If 30000 were counted by then, more than 54000 are needed.
  const std::size_t before = samples.load();
  const int changes_before = changes.load();
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(test_support::eventually([&] { return samples.load() > before + 24000; }, 60s, 50ms)) << "no samples after the restart";
  std::cout << "Samples flowed again "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count() << " s after the restart" << std::endl;
  EXPECT_GT(changes.load(), changes_before) << "subscribers are told to look again";
  // Only the loss of the server is reported; opening the stream again must not add an error.
  EXPECT_EQ(errors_now().size(), 1u) << "the stream came back; nothing more to report";
  // A pause and a play still reach the reopened stream.
  EXPECT_TRUE((*stream)->pause());
  EXPECT_TRUE((*stream)->play());
}

// A recording's device monitor across a crash of the sound server: while the server is away its
// listings fail and are skipped (no false disconnect of a device that comes back with the server),
// and on the restarted server a device that is really unplugged is still reported.
TEST(PulseAudioRestart, TheDeviceMonitorKeepsWatchingOnTheRestartedServer) {
  ASSERT_EQ(env("BRISEL_PULSE_TEST_SERVER"), "1") << "run the audio tests under scripts/with-pulse-server";
  brisel_core::test_support::ScratchDir scratch;
  test_support::pulse::OwnPulseServer server(scratch.path() / "pulse");
  ASSERT_GT(server.pid(), 0) << "pulseaudio could not be started";
  std::shared_ptr<ah::AudioHost> host = test_support::pulse::host_on(server, 5s);
  std::string watched;
  // Stores the name in `watched` as it goes and answers by whether that is set. Once found it
  // stays true, even on a later poll that does not see the device, until `watched` is cleared.
  const auto listed = [&] {
    auto devices = host->devices();
    if (!devices) return false;
    for (auto& d : *devices) {
      if (d.id == "own_sink.monitor") watched = d.name;
    }
    return !watched.empty();
  };
  ASSERT_TRUE(test_support::eventually(listed, 30s, 50ms)) << "the server did not come up";

  device_monitor::MonitorSeams seams;
  seams.host = host;
  // Each task gets a detached thread that nobody joins, so the test has to end the monitoring
  // itself through stop_monitoring.
  seams.spawn = [](shell::Task task) { std::thread(std::move(task)).detach(); };
  seams.clock = brisel_core::sync::system_clock();
  device_monitor::AudioDeviceMonitor monitor(seams);
  // Taken before monitoring starts, so that the reader sees the events from the first one on.
  auto events = monitor.take_event_receiver();
  ASSERT_TRUE(events);
  ASSERT_TRUE(monitor.start_monitoring(std::make_shared<const AudioDevice>(AudioDevice{watched, DeviceType::Input}), nullptr));
  std::mutex heard_mutex;
  std::vector<device_monitor::DeviceEvent> heard;
  // Declared after the receiver, the mutex and `heard`, so it is destroyed before them: its
  // destructor requests a stop and joins. The 100 ms wait bounds how long that takes.
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto got = events->recv_for(100ms);
      if (std::holds_alternative<shell::Closed>(got)) return;
      if (auto* event = std::get_if<device_monitor::DeviceEvent>(&got)) {
        std::lock_guard lock(heard_mutex);
        heard.push_back(*event);
      }
    }
  });
  // Takes the same lock as the reader thread, which may be adding an event at that moment.
  const auto disconnects = [&] {
    std::lock_guard lock(heard_mutex);
    return std::count_if(heard.begin(), heard.end(),
                         [](const auto& e) { return e.kind == device_monitor::DeviceEvent::Kind::DeviceDisconnected; });
  };

  ASSERT_TRUE(server.restart());
  // Forgets the name found before the restart; otherwise `listed` would be true at once without
  // the device having come back.
  watched.clear();
  ASSERT_TRUE(test_support::eventually(listed, 60s, 50ms)) << "the host did not reach the restarted server";
  // Two checks of the monitor's (2 s apart while a device is missing) on the server as it is now.
  std::this_thread::sleep_for(6s);
  // That no event comes can only be shown by letting time pass, hence the fixed sleep and not a
  // poll.
  EXPECT_EQ(disconnects(), 0) << "the device came back with the server";

  // Unplug it on the new server: the null output's module.
  std::string module;
  // The address is given explicitly because pactl would otherwise speak to its default server, not
  // to this test's own.
  if (FILE* pipe = popen(("pactl --server=" + server.address() + " list short modules").c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
      // The fields are separated by tabs with the index first, so a line starting "18", tab,
      // "module-null-sink" gives "18". The module is found by its sink_name argument, as this test
      // did not load it and has no index for it.
      if (std::string(line).find("sink_name=own_sink") != std::string::npos) module = std::string(line).substr(0, std::string(line).find('\t'));
    }
    pclose(pipe);
  }
  // Also catches a pactl that could not be run, since `module` then stays empty.
  ASSERT_FALSE(module.empty());
  // The server keeps running this time, so its listings succeed without the device, and that must
  // count as a real disconnect.
  ASSERT_EQ(run({"pactl", "--server=" + server.address(), "unload-module", module}), 0);
  EXPECT_TRUE(test_support::eventually([&] { return disconnects() > 0; }, 30s, 50ms)) << "the unplug on the restarted server went unseen";
  // Ends the monitoring while the host, the receiver and the reader still exist, and expects it to
  // finish within 10 s.
  EXPECT_TRUE(monitor.stop_monitoring(10s));
}

}  // namespace
}  // namespace app_lib::audio
