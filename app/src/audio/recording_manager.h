// The owner of one running recording. The recording start builds it, keeps it in
// recording_commands::RECORDING_MANAGER while the recording runs, and the stop takes it out;
// dropping it stops its streams and its device monitor.
//
// What it holds so far is what the device monitor and the microphone hot swap reach: the shared
// recording state, the two capture streams and the monitor of the recording's devices. The
// recording start adds the pipeline, the saver and the timing to it.
//
// Output wake-up before capture (wake_audio_connection*) lives in audio/audio_wake.h.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "audio/device_monitor.h"
#include "audio/devices/configuration.h"
#include "audio/recording_state.h"
#include "audio/stream.h"

namespace app_lib::audio::recording_manager {

class RecordingManager {
 public:
  // An idle manager: a new recording state, no streams, and a device monitor over `monitor_seams`
  // that watches nothing yet, its event receiver kept for the start to take.
  explicit RecordingManager(device_monitor::MonitorSeams monitor_seams);
  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

  // The recording's state; fallbacks and swaps compare it by identity to know their recording.
  const std::shared_ptr<recording_state::RecordingState>& recording_state() const { return state_; }
  stream::AudioStreamManager& stream_manager() { return streams_; }
  // Null when the recording is not watched.
  device_monitor::AudioDeviceMonitor* device_monitor() { return monitor_.get(); }
  // The monitor's event receiver, once.
  std::optional<device_monitor::EventReceiver> take_device_events();

  // Installs the microphone stream a hot swap opened on `device`: the stream goes into the
  // microphone slot (one still there is released), the monitor, when there is one, watches the
  // new microphone and `system_audio` (the default output at the time of the swap, if any), and
  // the recording state records the new microphone. The caller holds the RECORDING_MANAGER lock
  // and has made sure this is the recording the stream was opened for.
  void set_mic_stream_after_swap(stream::AudioStream stream, std::shared_ptr<devices::configuration::AudioDevice> device,
                                 std::optional<std::string> system_audio);

 private:
  std::shared_ptr<recording_state::RecordingState> state_;
  stream::AudioStreamManager streams_;
  // After the streams, so that it stops before them.
  std::unique_ptr<device_monitor::AudioDeviceMonitor> monitor_;
  std::optional<device_monitor::EventReceiver> device_events_;
};

}  // namespace app_lib::audio::recording_manager
