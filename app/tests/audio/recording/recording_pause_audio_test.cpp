// A recording paused and resumed on a real PulseAudio server (scripts/with-pulse-server): speech
// before the pause is kept, speech during the pause never reaches the saved audio, and after the
// stop command the audio is as long as the recording's active time, counted from the recording
// state's start (before the streams open), pauses left out.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "audio/capture/backend_config.h"
#include "audio/codec/decoder.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_manager.h"
#include "audio/recording/recording_preferences.h"
#include "audio/recording/recording_stop.h"
#include "platform/pulse_audio_host.h"
#include "shell/store.h"
#include "support/command_harness.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"
#include "audio/pulse_recording.h"
#include "audio/pulse_programs.h"

namespace app_lib::audio {
namespace {

using test_support::pulse::env;
using test_support::pulse::run;
using test_support::pulse::start;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rc = recording_commands;

using test_support::pulse::window_rms;

TEST(PausedRecordingOnPulseAudio, SpeechDuringThePauseIsNotSavedAndTheAudioLastsTheActiveTime) {
  ASSERT_EQ(env("BRISEL_PULSE_TEST_SERVER"), "1") << "run the audio tests under scripts/with-pulse-server";
  brisel_core::test_support::ScratchDir scratch;
  const auto wav = scratch.path() / "speech.wav";
  auto spoken = brisel_core::test_support::espeak_to_wav("The budget holds for the next quarter.", wav);
  ASSERT_TRUE(spoken) << spoken.error();
  auto speech = brisel_core::test_support::read_wav(wav);
  ASSERT_TRUE(speech) << speech.error();
  const double speech_seconds = double(speech->samples.size()) / speech->rate;

  test_support::CommandHarness h;
  ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.data_dir())));
  std::shared_ptr<platform::audio_host::AudioHost> host = platform::pulse_audio::make_pulse_audio_host("Brisel tests");
  auto seams = test_support::pulse::recording_start_seams(host, scratch.path() / "recordings");
  ASSERT_TRUE(h.app().state().manage(std::make_shared<rc::StartSeams>(std::move(seams))));
  auto stop = recording_stop::StopSeams::defaults();
  stop.transcript_config = [](shell::AppHandle&) -> std::expected<recording_stop::TranscriptConfig, std::string> {
    return recording_stop::TranscriptConfig{"localWhisper", "base"};
  };
  ASSERT_TRUE(h.app().state().manage(std::make_shared<recording_stop::StopSeams>(std::move(stop))));
  capture::backend_config::BACKEND_CONFIG().set(capture::backend_config::AudioCaptureBackend::CoreAudio);

  auto started = h.call("start_recording_with_devices_and_meeting", {{"micDeviceName", env("BRISEL_PULSE_MIC_DESCRIPTION") + " (input)"},
                                                                     {"systemDeviceName", env("BRISEL_PULSE_SINK_DESCRIPTION") + " (output)"},
                                                                     {"meetingName", "Pause check"}});
  ASSERT_TRUE(started) << started.error();
  const std::string mic_sink = "--device=" + env("BRISEL_PULSE_MIC_SINK");

  // Quiet, speech, quiet; then the pause with speech that must not be kept; then quiet again.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run({"paplay", mic_sink, wav.string()}), 0);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(h.call("pause_recording"));
  const auto paused_at = std::chrono::steady_clock::now();
  EXPECT_EQ(run({"paplay", mic_sink, wav.string()}), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(h.call("resume_recording"));
  const double paused_for = std::chrono::duration<double>(std::chrono::steady_clock::now() - paused_at).count();
  std::this_thread::sleep_for(1500ms);
  const double total_before_stop = h.call("get_recording_state").value()["recording_duration"].get<double>();
  ASSERT_TRUE(h.call("stop_recording", {{"args", {{"save_path", ""}}}}));

  const auto info = h.wait_for_event("recording-stopped");
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->payload["save_error"].is_null()) << info->payload.dump();
  const fs::path folder = info->payload["folder_path"].get<std::string>();
  std::ifstream meta_in(folder / "metadata.json");
  const auto metadata = nlohmann::json::parse(meta_in);
  const double active = metadata.at("duration_seconds").get<double>();
  EXPECT_NEAR(active, total_before_stop - paused_for, 0.3) << "the pause is left out of the active time";

  auto audio = decoder::decode_audio_file_with_progress(folder / "audio.mp4");
  ASSERT_TRUE(audio) << audio.error();
  // The audio stream against the active time: the file never holds the pause, and what the streams
  // take to open and the sound server's last buffers (0.1 to 0.5 s) are all it may lack.
  EXPECT_LT(audio->duration_seconds, active + 0.3) << "active " << active << " s, paused " << paused_for << " s";
  EXPECT_GT(audio->duration_seconds, active - 0.5) << "active " << active << " s, paused " << paused_for << " s";

  // One spoken stretch is in the file, not two.
  const auto rms = window_rms(*audio);
  const double loudest = *std::max_element(rms.begin(), rms.end());
  EXPECT_GT(loudest, 0.02);
  const auto loud = std::count_if(rms.begin(), rms.end(), [&](double r) { return r > loudest * 0.1; });
  EXPECT_GT(double(loud) / 10.0, speech_seconds * 0.5);
  EXPECT_LT(double(loud) / 10.0, speech_seconds * 1.3);
  // The last second and a half, after the resume, is quiet.
  for (std::size_t i = rms.size() - 10; i < rms.size(); ++i) EXPECT_LT(rms[i], loudest * 0.05) << i;
}

}  // namespace
}  // namespace app_lib::audio
