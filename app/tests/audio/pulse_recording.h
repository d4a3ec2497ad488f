// What the recording tests on the private PulseAudio server share: the start's seams on the real
// server (no model check, no live worker, no speech found, meetings saved under a given folder),
// and the loudness of the saved audio in 100 ms windows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "audio/capture/backend_config.h"
#include "audio/codec/decoder.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_manager.h"
#include "audio/transcription/vad.h"
#include "platform/audio_host.h"
#include "pulse_programs.h"
#include "shell/store.h"
#include "speech_sink.h"
#include "support/command_harness.h"

namespace app_lib::test_support::pulse {

class NoSpeechFound : public audio::vad::SpeechDetector {
 public:
  std::expected<std::vector<audio::vad::SpeechSegment>, std::string> process_audio(std::span<const float>) override { return {}; }
  std::expected<std::vector<audio::vad::SpeechSegment>, std::string> flush() override { return {}; }
};

// The start's seams for a recording on `host` whose meeting folders go below `recordings`.
inline audio::recording_commands::StartSeams recording_start_seams(std::shared_ptr<platform::audio_host::AudioHost> host,
                                                                    std::filesystem::path recordings) {
  namespace audio = app_lib::audio;
  audio::recording_commands::StartSeams seams;
  seams.validate_transcription_model_ready = [](shell::AppHandle&) -> std::expected<void, std::string> { return {}; };
  seams.start_transcription_task = [](shell::AppHandle& app, audio::recording_state::AudioReceiver receiver) {
    return drop_speech_segments(app, std::move(receiver));
  };
  seams.cloud_recording_mode = [](shell::AppHandle&) { return false; };
  seams.manager_seams = [host = std::move(host), recordings = std::move(recordings)](shell::AppHandle& app) {
    auto m = audio::recording_manager::ManagerSeams::defaults(app.runtime());
    m.host = host;
    m.detector_factory = [](std::uint32_t, std::uint32_t) -> std::expected<std::unique_ptr<audio::vad::SpeechDetector>, std::string> {
      return std::make_unique<NoSpeechFound>();
    };
    m.saver_options = [recordings] {
      audio::recording_saver::SaverOptions o;
      o.recordings_folder = [recordings] { return recordings; };
      return o;
    };
    return m;
  };
  return seams;
}

// The manager a successful start left in the application's recording state, taken out so that
// the test stops it.
inline std::unique_ptr<audio::recording_manager::RecordingManager> take_started_manager(shell::AppHandle& app) {
  auto& slot = audio::recording_commands::recording_area(app).manager;
  std::lock_guard lock(slot.mutex);
  return std::move(slot.manager);
}

// Stops the recording the way the stop command does through the storage layer (the captures hand on
// their last samples, the state stops feeding, the pipeline hands on what it holds, the streams
// close, the saver writes the files) and clears what the start command left behind.
inline auto stop_and_save(audio::recording_manager::RecordingManager& manager, CommandHarness& h, std::optional<double> active) {
  namespace rc = audio::recording_commands;
  manager.stream_manager().finish_captures();
  manager.recording_state()->stop_recording();
  manager.pipeline_manager().force_flush_and_stop();
  manager.stream_manager().stop_streams();
  auto saved = manager.saver().stop_and_save(h.app(), active);
  auto& area = rc::recording_area(h.app());
  area.running->end();
  std::lock_guard lock(area.listener.mutex);
  if (area.listener.id) h.app().events().unlisten(*area.listener.id);
  area.listener.id.reset();
  return saved;
}

// What a recording on a server of the test's own starts with.
struct OwnServerSetup {
  // The devices the start is asked for, by the names the pages use.
  std::string microphone = "Monitor of Null Output (input)";
  std::string system_audio = "Null Output (output)";
  // Runs once the server is up, before the start (more devices, other defaults).
  std::function<void(OwnPulseServer&)> prepare;
};

// A recording on a sound server of the test's own (OwnPulseServer, `steady` as there), started
// through the start command, by default with the server's null output's monitor as the
// microphone and the output itself as the system audio: whatever is played on the output reaches
// both. Its manager is taken out of the start's slot; null (and the test failed) when the start
// did not succeed.
struct OwnServerRecording {
  OwnServerRecording(const std::filesystem::path& scratch, bool steady, const std::string& meeting_name, OwnServerSetup setup = {})
      : server(scratch / "pulse", steady), host(host_on(server, std::chrono::seconds(5))) {
    namespace rc = audio::recording_commands;
    EXPECT_GT(server.pid(), 0) << "pulseaudio could not be started";
    const auto lists_own_sink = [&] {
      auto devices = host->devices();
      return devices && std::any_of(devices->begin(), devices->end(), [](const auto& d) { return d.id == "own_sink"; });
    };
    EXPECT_TRUE(eventually(lists_own_sink, std::chrono::seconds(30), std::chrono::milliseconds(50))) << "the server did not come up";
    if (setup.prepare) setup.prepare(server);
    EXPECT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.data_dir())));
    EXPECT_TRUE(h.app().state().manage(std::make_shared<rc::StartSeams>(recording_start_seams(host, scratch / "recordings"))));
    audio::capture::backend_config::BACKEND_CONFIG().set(audio::capture::backend_config::AudioCaptureBackend::CoreAudio);
    auto started = h.call("start_recording_with_devices_and_meeting",
                          {{"micDeviceName", setup.microphone}, {"systemDeviceName", setup.system_audio}, {"meetingName", meeting_name}});
    EXPECT_TRUE(started) << started.error();
    if (!started) return;
    EXPECT_TRUE(h.wait_for_event("recording-started"));
    manager = take_started_manager(h.app());
    EXPECT_TRUE(manager);
  }
  // The chunks the recording has taken so far.
  std::uint64_t chunks() const { return manager->recording_state()->get_stats().chunks_processed; }

  OwnPulseServer server;
  std::shared_ptr<platform::audio_host::AudioHost> host;
  CommandHarness h;
  std::unique_ptr<audio::recording_manager::RecordingManager> manager;
};

// The RMS of each 100 ms (or `per_second`th of a second) of the audio, its channels taken together.
inline std::vector<double> window_rms(const audio::decoder::DecodedAudio& audio, std::size_t per_second = 10) {
  const std::size_t channels = audio.channels ? audio.channels : 1;
  const std::size_t window = audio.sample_rate / per_second * channels;
  std::vector<double> out;
  for (std::size_t at = 0; window > 0 && at + window <= audio.samples.size(); at += window) {
    double sum = 0;
    for (std::size_t i = at; i < at + window; ++i) sum += double(audio.samples[i]) * audio.samples[i];
    out.push_back(std::sqrt(sum / double(window)));
  }
  return out;
}

}  // namespace app_lib::test_support::pulse
