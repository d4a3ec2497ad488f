// A recorder killed with SIGKILL mid-recording (scripts/with-pulse-server for the tools; the server
// is the test's own): what the recovery rebuilds from the meeting folder reaches to within a
// quarter of a second of the moment of the kill, at whatever point of the recording it comes. A
// tone plays through the kill; where it ends in the recovered audio, against the recording's clock
// at the kill, is what was lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <thread>

#include "audio/codec/decoder.h"
#include "audio/recording/checkpoint_join.h"
#include "support/scratch_dir.h"
#include "audio/pulse_recording.h"
#include "support/eventually.h"

extern char** environ;

namespace app_lib::audio {
namespace {
namespace recording_kill_audio_test {

using namespace std::chrono_literals;
using namespace test_support::pulse;
namespace fs = std::filesystem;

constexpr auto kFolderVariable = "BRISEL_KILL_TEST_DIR";
constexpr auto kServerVariable = "BRISEL_KILL_TEST_SERVER";

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The recorder the test kills: a recording on the given server, started as the pages start one.
// Once its clock runs it writes the clock's origin (the monotonic clock, shared by every process
// of the machine) to "clock" in its folder, then records until it is killed.
TEST(RecordingKillChild, RecordsUntilKilled) {
  const char* folder = std::getenv(kFolderVariable);
  if (!folder) GTEST_SKIP() << "started only by RecordingKilledOnPulseAudio.LosesAtMostAQuarterOfASecond";
  platform::pulse_audio::PulseOptions options;
  options.server = env(kServerVariable);
  auto host = platform::pulse_audio::make_pulse_audio_host("Brisel tests", options);
  test_support::CommandHarness h;
  ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.data_dir())));
  ASSERT_TRUE(h.app().state().manage(
      std::make_shared<recording_commands::StartSeams>(recording_start_seams(host, fs::path(folder) / "recordings"))));
  capture::backend_config::BACKEND_CONFIG().set(capture::backend_config::AudioCaptureBackend::CoreAudio);
  auto started = h.call("start_recording_with_devices_and_meeting",
                        {{"micDeviceName", "Monitor of Null Output (input)"}, {"systemDeviceName", "Null Output (output)"}, {"meetingName", "Killed"}});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(h.wait_for_event("recording-started"));
  auto manager = take_started_manager(h.app());
  ASSERT_TRUE(manager);
  const auto& state = manager->recording_state();
  ASSERT_TRUE(test_support::eventually([&] { return state->get_stats().chunks_processed > 0 && state->get_active_recording_duration().value_or(0) > 0; }, 30s, 50ms));
  const double active = *state->get_active_recording_duration();
  const std::int64_t origin = steady_ns() - static_cast<std::int64_t>(active * 1e9);
  {
    std::ofstream out(fs::path(folder) / "clock.part");
    out << origin;
  }
  fs::rename(fs::path(folder) / "clock.part", fs::path(folder) / "clock");
  std::this_thread::sleep_for(120s);
  ADD_FAILURE() << "not killed";
}

pid_t spawn_recorder(const fs::path& folder, const std::string& server) {
  std::vector<std::string> variables;
  for (char** e = environ; *e; ++e) variables.emplace_back(*e);
  variables.push_back(std::string(kFolderVariable) + "=" + folder.string());
  variables.push_back(std::string(kServerVariable) + "=" + server);
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=RecordingKillChild.RecordsUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Where the tone ends: the end of the last 10 ms whose RMS passes a third of the loudest.
double tone_end(const decoder::DecodedAudio& audio) {
  const auto rms = window_rms(audio, 100);
  const double loudest = rms.empty() ? 0.0 : *std::max_element(rms.begin(), rms.end());
  EXPECT_GT(loudest, 0.01) << "no tone in the recovered audio";
  const auto last = std::find_if(rms.rbegin(), rms.rend(), [&](double r) { return r > loudest / 3; });
  return double(rms.rend() - last) / 100.0;
}

TEST(RecordingKilledOnPulseAudio, LosesAtMostAQuarterOfASecond) {
  ASSERT_EQ(env("BRISEL_PULSE_TEST_SERVER"), "1") << "run the audio tests under scripts/with-pulse-server";
  brisel_core::test_support::ScratchDir scratch;
  OwnPulseServer server(scratch.path() / "pulse", true);
  ASSERT_GT(server.pid(), 0);
  int run_number = 0;
  // Moments at different places in the mixer's windows and the capture's buffers, each far enough
  // into a longer window (as the mixer once used, 600 ms) to lose more than allowed there.
  for (const auto kill_after : {1520ms, 2960ms, 3390ms}) {
    SCOPED_TRACE("killed " + std::to_string(kill_after.count()) + " ms into the recording");
    const fs::path folder = scratch.path() / ("run-" + std::to_string(++run_number));
    fs::create_directories(folder);
    const auto wav = folder / "tone.wav";
    const std::string seconds = std::to_string(double(kill_after.count()) / 1000 + 1.5);
    ASSERT_EQ(run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=" + seconds,
                   "-ac", "2", wav.string()}),
              0);

    const pid_t recorder = spawn_recorder(folder, server.address());
    ASSERT_GT(recorder, 0);
    std::int64_t origin = 0;
    const bool running = test_support::eventually([&] {
      std::ifstream in(folder / "clock");
      return bool(in >> origin);
    }, 60s, 50ms);
    if (!running) ::kill(recorder, SIGKILL);
    ASSERT_TRUE(running) << "the recorder did not start";
    auto tone = start({"paplay", "--server=" + server.address(), "--device=own_sink", wav.string()});
    const auto kill_at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(origin)) + kill_after;
    std::this_thread::sleep_until(kill_at);
    const double killed_at = double(steady_ns() - origin) / 1e9;
    ASSERT_EQ(::kill(recorder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(recorder, &status, 0), recorder);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the recorder ended before the kill";
    EXPECT_EQ(tone.get(), 0);

    fs::path meeting;
    for (const auto& entry : fs::directory_iterator(folder / "recordings")) meeting = entry.path();
    ASSERT_FALSE(meeting.empty()) << "no meeting folder";
    auto recovered = incremental_saver::recover_audio_from_checkpoints(meeting);
    ASSERT_TRUE(recovered) << recovered.error();
    ASSERT_EQ(recovered->status, "success") << recovered->message;
    auto audio = decoder::decode_audio_file_with_progress(meeting / "audio.mp4");
    ASSERT_TRUE(audio) << audio.error();
    const double heard_until = tone_end(*audio);
    std::cout << "Killed at " << killed_at << " s of the recording's clock; the recovered tone reaches " << heard_until << " s: "
              << killed_at - heard_until << " s lost" << std::endl;
    EXPECT_LE(killed_at - heard_until, 0.25);
    EXPECT_GE(killed_at - heard_until, -0.1) << "the recovered audio runs ahead of the clock";
  }
}

}  // namespace recording_kill_audio_test
}  // namespace
}  // namespace app_lib::audio
