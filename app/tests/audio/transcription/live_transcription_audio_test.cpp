// Live transcription end to end on a real PulseAudio server (scripts/with-pulse-server): the start
// command with the Silero detector, the real engine selection and whisper.cpp over a synthetic
// model of the "tiny" shapes; espeak-ng speech played into the fake microphone must come out as
// "transcript-update" events whose lines land in transcripts.json, and the stop must drain the
// worker. The synthetic model writes noise, not the words spoken: what is checked is the path.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "audio/capture/backend_config.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_manager.h"
#include "audio/transcription/worker.h"
#include "database/manager.h"
#include "database/repositories/setting.h"
#include "platform/pulse_audio_host.h"
#include "secrets/secret_store.h"
#include "shell/store.h"
#include "database/state.h"
#include "support/command_harness.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"
#include "support/synthetic_whisper_model.h"
#include "whisper_engine/commands.h"
#include "../pulse_programs.h"

namespace app_lib::audio::transcription {
namespace {

using test_support::pulse::env;
using test_support::pulse::run;
using test_support::pulse::start;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rc = recording_commands;

TEST(LiveTranscriptionOnPulseAudio, SpokenWordsBecomeUpdatesAndLinesAndTheStopDrainsTheWorker) {
  ASSERT_EQ(env("BRISEL_PULSE_TEST_SERVER"), "1") << "run the audio tests under scripts/with-pulse-server";
  brisel_core::test_support::ScratchDir scratch;
  const fs::path models = scratch.path() / "models";
  fs::create_directories(models);
  brisel_core::test_support::WhisperShape tiny;
  tiny.n_vocab = 51865;
  tiny.ends_at_once = true;  // one encoder pass per window,
  tiny.runner_up_token = 1000;  // and one token of text
  ASSERT_TRUE(brisel_core::test_support::write_synthetic_whisper_model(models / "ggml-tiny.bin", tiny));
  const fs::path wav = scratch.path() / "speech.wav";
  ASSERT_TRUE(brisel_core::test_support::espeak_to_wav(
      "Good morning everyone. The quarterly numbers are in. After the break we will look at the budget for next year.", wav));

  test_support::CommandHarness h;
  ASSERT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.data_dir())));
  auto db = h.open_database();
  ASSERT_TRUE(db);
  ASSERT_TRUE(brisel_core::database::repositories::setting::SettingsRepository::save_transcript_config(*db->pool(), "localWhisper", "tiny"));
  // A desktop without a running secret service: the stored choice must still reach the engine.
  h.use_memory_secrets()->set_unavailable("Could not read from the system keyring: the service is not running");
  whisper_engine::commands::engine_slot(h.app()).set(whisper_engine::whisper_engine::WhisperEngine::new_with_models_dir(models).value());

  std::shared_ptr<platform::audio_host::AudioHost> host = platform::pulse_audio::make_pulse_audio_host("Brisel tests");
  rc::StartSeams seams = rc::StartSeams::defaults();  // the real model check and worker
  seams.cloud_recording_mode = [](shell::AppHandle&) { return false; };
  seams.prefetch_diarization_models = nullptr;  // no release host to reach from a test
  seams.manager_seams = [&](shell::AppHandle& app) {
    recording_manager::ManagerSeams m = recording_manager::ManagerSeams::defaults(app.runtime());  // the Silero detector
    m.host = host;
    m.saver_options = [&] {
      recording_saver::SaverOptions o;
      o.recordings_folder = [dir = scratch.path() / "recordings"] { return dir; };
      return o;
    };
    return m;
  };
  ASSERT_TRUE(h.app().state().manage(std::make_shared<rc::StartSeams>(std::move(seams))));
  capture::backend_config::BACKEND_CONFIG().set(capture::backend_config::AudioCaptureBackend::CoreAudio);

  auto started = h.call("start_recording_with_devices_and_meeting",
                        {{"micDeviceName", env("BRISEL_PULSE_MIC_DESCRIPTION") + " (input)"}, {"meetingName", "Live words"}});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(h.wait_for_event("recording-started"));
  EXPECT_EQ(whisper_engine::commands::engine_slot(h.app()).get()->get_current_model(), "tiny") << "the model check loaded it";

  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run({"paplay", "--device=" + env("BRISEL_PULSE_MIC_SINK"), wav.string()}), 0);
  std::this_thread::sleep_for(1500ms);

  // The stop: the state stops feeding, the pipeline hands on its last speech and closes the
  // worker's input; the worker drains while the recording's saver still takes its lines.
  std::shared_ptr<recording_saver::RecordingSaver> saver;
  double active = 0;
  {
    std::lock_guard lock(rc::recording_area(h.app()).manager.mutex);
    auto& manager = *rc::recording_area(h.app()).manager.manager;
    active = manager.recording_state()->get_active_recording_duration().value_or(0);
    manager.recording_state()->stop_recording();
    manager.pipeline_manager().force_flush_and_stop();
    manager.stream_manager().stop_streams();
    saver = manager.shared_saver();
  }
  std::optional<std::future<void>> task;
  {
    std::lock_guard lock(rc::recording_area(h.app()).task.mutex);
    task = std::move(rc::recording_area(h.app()).task.task);
  }
  ASSERT_TRUE(task);
  ASSERT_TRUE(worker::wait_for_drain(h.app(), std::chrono::steady_clock::now() + 120s));
  ASSERT_EQ(task->wait_for(30s), std::future_status::ready);
  const auto drained = worker::drain_progress(h.app());
  EXPECT_GT(drained.queued, 0u) << "the detector found speech";
  EXPECT_EQ(drained.completed, drained.queued);

  std::vector<nlohmann::json> updates;
  for (const auto& e : h.events())
    if (e.name == "transcript-update") updates.push_back(e.payload);
  ASSERT_FALSE(updates.empty());
  for (const auto& u : updates) {
    auto read = worker::transcript_update_from_json(u);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->text.empty());
    EXPECT_GE(read->audio_start_time, 0.0);
    EXPECT_GT(read->audio_end_time, read->audio_start_time);
    EXPECT_LE(read->audio_end_time, active + 0.5);
  }
  EXPECT_TRUE(h.wait_for_event("speech-detected", 0ms));
  EXPECT_TRUE(h.wait_for_event("transcription-queue-complete", 0ms));

  std::unique_ptr<recording_manager::RecordingManager> manager;
  {
    std::lock_guard lock(rc::recording_area(h.app()).manager.mutex);
    manager = std::move(rc::recording_area(h.app()).manager.manager);
  }
  rc::running_flags(h.app()).recording.store(false);
  {
    std::lock_guard lock(rc::recording_area(h.app()).listener.mutex);
    if (rc::recording_area(h.app()).listener.id) h.app().events().unlisten(*rc::recording_area(h.app()).listener.id);
    rc::recording_area(h.app()).listener.id.reset();
  }
  auto saved = manager->saver().stop_and_save(h.app(), active);
  ASSERT_TRUE(saved) << saved.error();
  const fs::path folder = *manager->saver().meeting_folder();
  std::ifstream in(folder / "transcripts.json");
  ASSERT_TRUE(in) << folder;
  const auto file = nlohmann::json::parse(in);
  const auto& lines = file.is_array() ? file : file.at("segments");
  ASSERT_EQ(lines.size(), updates.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].at("text"), updates[i].at("text")) << i;
  manager.reset();
  whisper_engine::commands::engine_slot(h.app()).set(nullptr);
}

}  // namespace
}  // namespace app_lib::audio::transcription
