// A whole recording on a real PulseAudio server (scripts/with-pulse-server): the start command
// with the fake microphone and the output's monitor while paplay speaks into both, then the stop
// through the storage layer. The meeting folder must hold an audio.mp4 as long as the recording
// that carries the speech.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include "audio/capture/backend_config.h"
#include "audio/common.h"
#include "audio/codec/decoder.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_manager.h"
#include "platform/pulse_audio_host.h"
#include "shell/store.h"
#include "support/command_harness.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"
#include "audio/pulse_recording.h"
#include "audio/pulse_programs.h"
#include "support/eventually.h"

namespace app_lib::audio {
namespace {

using test_support::pulse::env;
using test_support::pulse::run;
using test_support::pulse::start;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rc = recording_commands;

using test_support::pulse::window_rms;

using test_support::pulse::stop_and_save;
using test_support::pulse::take_started_manager;

TEST(RecordingOnPulseAudio, SpeechOnTheMicrophoneAndTheOutputEndsInAudioMp4) {
  ASSERT_EQ(env("BRISEL_PULSE_TEST_SERVER"), "1") << "run the audio tests under scripts/with-pulse-server";
  brisel_core::test_support::ScratchDir scratch;
  const auto wav = scratch.path() / "speech.wav";
  auto spoken = brisel_core::test_support::espeak_to_wav("Good morning everyone. The quarterly numbers are in, and the budget holds.", wav);
  ASSERT_TRUE(spoken) << spoken.error();
  auto speech = brisel_core::test_support::read_wav(wav);
  ASSERT_TRUE(speech) << speech.error();
  const double speech_seconds = double(speech->samples.size()) / speech->rate;

  test_support::CommandHarness h;
  ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.data_dir())));
  std::shared_ptr<platform::audio_host::AudioHost> host = platform::pulse_audio::make_pulse_audio_host("Brisel tests");
  auto seams = test_support::pulse::recording_start_seams(host, scratch.path() / "recordings");
  ASSERT_TRUE(h.app().state().manage(std::make_shared<rc::StartSeams>(std::move(seams))));
  capture::backend_config::BACKEND_CONFIG().set(capture::backend_config::AudioCaptureBackend::CoreAudio);

  auto started = h.call("start_recording_with_devices_and_meeting", {{"micDeviceName", env("BRISEL_PULSE_MIC_DESCRIPTION") + " (input)"},
                                                                     {"systemDeviceName", env("BRISEL_PULSE_SINK_DESCRIPTION") + " (output)"},
                                                                     {"meetingName", "Pulse check"}});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(h.wait_for_event("recording-started"));
  auto manager = take_started_manager(h.app());
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->stream_manager().has_mic_stream());
  EXPECT_TRUE(manager->stream_manager().has_system_stream());

  // Half a second of quiet, the speech into the microphone and the output at once, a second of
  // quiet after it.
  std::this_thread::sleep_for(500ms);
  auto into_mic = start({"paplay", "--device=" + env("BRISEL_PULSE_MIC_SINK"), wav.string()});
  auto into_output = start({"paplay", "--device=" + env("BRISEL_PULSE_SINK"), wav.string()});
  EXPECT_EQ(into_mic.get(), 0);
  EXPECT_EQ(into_output.get(), 0);
  std::this_thread::sleep_for(1s);

  const auto active = manager->recording_state()->get_active_recording_duration();
  ASSERT_TRUE(active);
  auto saved = stop_and_save(*manager, h, active);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(*saved);
  const fs::path mp4 = **saved;
  EXPECT_EQ(mp4.filename(), "audio.mp4");
  EXPECT_EQ(mp4.parent_path(), *manager->saver().meeting_folder());

  auto audio = decoder::decode_audio_file_with_progress(mp4);
  ASSERT_TRUE(audio) << audio.error();
  // The audio stream against the active time: what the streams take to open at the start and
  // the sound server's last buffers at the end fall outside it (0.1 to 0.5 s); it is never longer.
  EXPECT_LT(audio->duration_seconds, *active + 0.5) << "recorded " << *active << " s";
  EXPECT_GT(audio->duration_seconds, *active - 0.5) << "recorded " << *active << " s";
  EXPECT_GT(audio->duration_seconds, speech_seconds + 1.0);

  // Speech shows as loud stretches at least as long as most of the spoken text, after a quiet start.
  const auto rms = window_rms(*audio);
  ASSERT_GT(rms.size(), 10u);
  const double loudest = *std::max_element(rms.begin(), rms.end());
  EXPECT_GT(loudest, 0.02);
  const auto loud = std::count_if(rms.begin(), rms.end(), [&](double r) { return r > loudest * 0.1; });
  EXPECT_GT(double(loud) / 10.0, speech_seconds * 0.5);
  EXPECT_LT(rms[1], loudest * 0.05);  // 100-200 ms: before paplay began
  manager.reset();
}

// A sound server that stops answering (here stopped with SIGSTOP) must not hold its callers: every
// host call fails within its limit, a recording start answers with an error and leaves the engine
// lifecycle lock free, and once the server runs again the next call connects afresh.
TEST(RecordingOnPulseAudio, AServerThatStopsAnsweringFailsEveryCallWithinItsLimit) {
  ASSERT_EQ(env("BRISEL_PULSE_TEST_SERVER"), "1") << "run the audio tests under scripts/with-pulse-server";
  brisel_core::test_support::ScratchDir scratch;
  test_support::pulse::OwnPulseServer server(scratch.path() / "pulse");
  ASSERT_GT(server.pid(), 0) << "pulseaudio could not be started";
  std::shared_ptr<platform::audio_host::AudioHost> host = test_support::pulse::host_on(server, 1s);
  const auto lists_own_sink = [&] {
    auto devices = host->devices();
    return devices && std::any_of(devices->begin(), devices->end(), [](const auto& d) { return d.id == "own_sink"; });
  };
  ASSERT_TRUE(test_support::eventually(lists_own_sink, 30s, 50ms)) << "the server did not come up";

  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  // Each call in its own thread, so that a call that hangs fails the test instead of blocking it.
  const auto answers_within = [&](auto call, std::chrono::seconds limit) {
    auto answer = std::async(std::launch::async, call);
    const bool answered = answer.wait_for(limit) == std::future_status::ready;
    if (!answered) {
      // Let the hung call end before the test does.
      ::kill(server.pid(), SIGCONT);
      answer.wait();
    }
    return answered ? std::optional(answer.get()) : std::nullopt;
  };
  auto listed = answers_within([&] { return host->devices(); }, 10s);
  ASSERT_TRUE(listed) << "listing the devices hung";
  ASSERT_FALSE(*listed);
  EXPECT_EQ(listed->error(), "Failed to list the audio devices: The sound server did not answer within 1000 ms");
  auto defaults = answers_within([&] { return host->default_input_device(); }, 10s);
  ASSERT_TRUE(defaults) << "reading the default input hung";
  EXPECT_FALSE(*defaults);

  test_support::CommandHarness h;
  ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.data_dir())));
  ASSERT_TRUE(h.app().state().manage(std::make_shared<rc::StartSeams>(test_support::pulse::recording_start_seams(host, scratch.path() / "recordings"))));
  capture::backend_config::BACKEND_CONFIG().set(capture::backend_config::AudioCaptureBackend::CoreAudio);
  auto started = answers_within([&] { return h.call("start_recording_with_devices_and_meeting", {{"meetingName", "Stalled"}}); }, 60s);
  ::kill(server.pid(), SIGCONT);
  ASSERT_TRUE(started) << "the start hung";
  EXPECT_FALSE(*started) << "a start without a sound server must fail";
  EXPECT_FALSE(rc::running_flags(h.app()).recording.load());
  auto locked = std::async(std::launch::async, [] { auto guard = common::acquire_engine_lifecycle_lock(); });
  EXPECT_EQ(locked.wait_for(5s), std::future_status::ready) << "the engine lifecycle lock is still held";

  // Running again: the next calls connect afresh.
  EXPECT_TRUE(test_support::eventually(lists_own_sink, 30s, 100ms)) << "the next calls did not connect afresh";
}

// A start against a server that stops answering has one deadline (here the host's call limit) for
// all its calls to the server: it fails once that has passed, not after a limit for each call.
TEST(RecordingOnPulseAudio, AStartAgainstAFrozenServerFailsWithinOneCallLimit) {
  ASSERT_EQ(env("BRISEL_PULSE_TEST_SERVER"), "1") << "run the audio tests under scripts/with-pulse-server";
  brisel_core::test_support::ScratchDir scratch;
  test_support::pulse::OwnPulseServer server(scratch.path() / "pulse");
  ASSERT_GT(server.pid(), 0) << "pulseaudio could not be started";
  constexpr auto kCallLimit = 3s;
  std::shared_ptr<platform::audio_host::AudioHost> host = test_support::pulse::host_on(server, kCallLimit);
  ASSERT_TRUE(test_support::eventually([&] { return host->devices().has_value(); }, 30s, 50ms)) << "the server did not come up";

  test_support::CommandHarness h;
  ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.data_dir())));
  auto seams = test_support::pulse::recording_start_seams(host, scratch.path() / "recordings");
  seams.server_deadline = kCallLimit;
  ASSERT_TRUE(h.app().state().manage(std::make_shared<rc::StartSeams>(std::move(seams))));
  capture::backend_config::BACKEND_CONFIG().set(capture::backend_config::AudioCaptureBackend::CoreAudio);
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  const auto began = std::chrono::steady_clock::now();
  auto started = h.call("start_recording_with_devices_and_meeting", {{"meetingName", "Frozen"}}, 120s);
  const auto took = std::chrono::steady_clock::now() - began;
  ::kill(server.pid(), SIGCONT);
  EXPECT_FALSE(started) << "a start without a sound server must fail";
  EXPECT_FALSE(rc::running_flags(h.app()).recording.load());
  // Less than two limits: the start's other work takes well under one.
  EXPECT_LT(took, 2 * kCallLimit) << "the start took " << std::chrono::duration<double>(took).count() << " s";
}

// A steady tone into the microphone while the system audio runs too (silent, but delivering with
// its own timing): the two streams' jitter must not cut holes into the saved audio. Every 1 ms of
// the tone (one period) stays above half of its level around it, the file is never longer than
// the active time, and it is as long as what the microphone captured.
TEST(RecordingOnPulseAudio, ASteadyToneOnTheMicrophoneIsSavedWithoutDropouts) {
  ASSERT_EQ(env("BRISEL_PULSE_TEST_SERVER"), "1") << "run the audio tests under scripts/with-pulse-server";
  brisel_core::test_support::ScratchDir scratch;
  const auto wav = scratch.path() / "tone.wav";
  constexpr double kToneSeconds = 12.0;
  ASSERT_EQ(run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=12", "-ac", "1",
                 wav.string()}),
            0);

  test_support::CommandHarness h;
  ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.data_dir())));
  std::shared_ptr<platform::audio_host::AudioHost> host = platform::pulse_audio::make_pulse_audio_host("Brisel tests");
  ASSERT_TRUE(h.app().state().manage(std::make_shared<rc::StartSeams>(test_support::pulse::recording_start_seams(host, scratch.path() / "recordings"))));
  capture::backend_config::BACKEND_CONFIG().set(capture::backend_config::AudioCaptureBackend::CoreAudio);
  auto started = h.call("start_recording_with_devices_and_meeting", {{"micDeviceName", env("BRISEL_PULSE_MIC_DESCRIPTION") + " (input)"},
                                                                     {"systemDeviceName", env("BRISEL_PULSE_SINK_DESCRIPTION") + " (output)"},
                                                                     {"meetingName", "Tone"}});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(h.wait_for_event("recording-started"));
  auto manager = take_started_manager(h.app());
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->stream_manager().has_system_stream());

  EXPECT_EQ(start({"paplay", "--device=" + env("BRISEL_PULSE_MIC_SINK"), wav.string()}).get(), 0);
  std::this_thread::sleep_for(500ms);
  const auto active = manager->recording_state()->get_active_recording_duration();
  ASSERT_TRUE(active);
  auto saved = stop_and_save(*manager, h, active);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(*saved);
  auto audio = decoder::decode_audio_file_with_progress(**saved);
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_LT(audio->duration_seconds, *active + 0.1) << "recorded " << *active << " s";
  EXPECT_GT(audio->duration_seconds, *active - 0.5) << "recorded " << *active << " s";
  ASSERT_EQ(audio->channels, 1u);
  // The saved audio follows the microphone: as long as what it captured, within 0.1 s.
  const double captured = double(manager->recording_state()->get_stats().microphone_samples) / 48000;
  EXPECT_NEAR(double(audio->samples.size()) / audio->sample_rate, captured, 0.1) << "captured " << captured << " s on the microphone";

  // The RMS of each millisecond, and the tone's span: from the first to the last millisecond
  // above a tenth of the loudest, less 200 ms at each end where the loudness normalisation settles.
  const std::size_t per_ms = audio->sample_rate / 1000;
  std::vector<double> rms;
  for (std::size_t at = 0; at + per_ms <= audio->samples.size(); at += per_ms) {
    double sum = 0;
    for (std::size_t i = at; i < at + per_ms; ++i) sum += double(audio->samples[i]) * audio->samples[i];
    rms.push_back(std::sqrt(sum / double(per_ms)));
  }
  ASSERT_FALSE(rms.empty());
  const double loudest = *std::max_element(rms.begin(), rms.end());
  ASSERT_GT(loudest, 0.01);
  std::size_t first = 0, last = rms.size() - 1;
  while (first < rms.size() && rms[first] < loudest * 0.1) ++first;
  while (last > first && rms[last] < loudest * 0.1) --last;
  ASSERT_GT(last - first, static_cast<std::size_t>((kToneSeconds - 1.0) * 1000)) << "the tone is not in the file whole";
  std::size_t holes = 0;
  for (std::size_t i = first + 200; i + 200 < last; ++i) {
    std::vector<double> around(rms.begin() + static_cast<std::ptrdiff_t>(i - 100), rms.begin() + static_cast<std::ptrdiff_t>(i + 101));
    std::nth_element(around.begin(), around.begin() + 100, around.end());
    if (rms[i] < around[100] * 0.5) {
      if (holes < 5) ADD_FAILURE() << "a dropout at " << double(i) / 1000 << " s: " << rms[i] << " against " << around[100];
      ++holes;
    }
  }
  EXPECT_EQ(holes, 0u);
  manager.reset();
}

// The sound server crashes and comes back in the middle of a recording: the pages hear of it
// through "recording-error", both streams are opened again on the new server and samples flow
// again within seconds, and the saved audio holds the speech played after the restart.
TEST(RecordingOnPulseAudio, ARecordingGoesOnAfterTheSoundServerRestarts) {
  ASSERT_EQ(env("BRISEL_PULSE_TEST_SERVER"), "1") << "run the audio tests under scripts/with-pulse-server";
  brisel_core::test_support::ScratchDir scratch;
  const auto wav = scratch.path() / "speech.wav";
  auto spoken = brisel_core::test_support::espeak_to_wav("The server came back, and the meeting goes on.", wav);
  ASSERT_TRUE(spoken) << spoken.error();
  auto speech = brisel_core::test_support::read_wav(wav);
  ASSERT_TRUE(speech) << speech.error();
  const double speech_seconds = double(speech->samples.size()) / speech->rate;

  // The null output's monitor serves as the microphone: what is played on the output reaches both.
  test_support::pulse::OwnServerRecording recording(scratch.path(), false, "Restart");
  auto& [server, host, h, manager] = recording;
  ASSERT_TRUE(manager);
  const auto chunks = [&] { return recording.chunks(); };
  ASSERT_TRUE(test_support::eventually([&] { return chunks() > 20; }, 30s, 50ms)) << "no audio before the restart";

  ASSERT_TRUE(server.restart());
  ASSERT_TRUE(h.wait_for_event("recording-error", 30s)) << "the pages were not told";
  const auto after_error = chunks();
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(test_support::eventually([&] { return chunks() > after_error + 20; }, 60s, 50ms)) << "no audio after the restart";
  std::cout << "Audio flowed again " << std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count()
            << " s after the restart" << std::endl;
  EXPECT_TRUE(manager->recording_state()->is_recording());

  // Speech on the restarted server's output, then a second of quiet.
  EXPECT_EQ(start({"paplay", "--server=" + server.address(), "--device=own_sink", wav.string()}).get(), 0);
  std::this_thread::sleep_for(1s);
  const auto active = manager->recording_state()->get_active_recording_duration();
  ASSERT_TRUE(active);
  auto saved = stop_and_save(*manager, h, active);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(*saved);
  auto audio = decoder::decode_audio_file_with_progress(**saved);
  ASSERT_TRUE(audio) << audio.error();
  // The speech is in the file's last stretch, after the restart.
  const auto rms = window_rms(*audio);
  ASSERT_GT(rms.size(), 10u);
  const double loudest = *std::max_element(rms.begin(), rms.end());
  EXPECT_GT(loudest, 0.02);
  const auto loud = std::count_if(rms.begin(), rms.end(), [&](double r) { return r > loudest * 0.1; });
  EXPECT_GT(double(loud) / 10.0, speech_seconds * 0.5);
  manager.reset();
}

}  // namespace
}  // namespace app_lib::audio
