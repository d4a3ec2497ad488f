// The owner of one running recording: its shared recording state, its two capture streams, its
// pipeline, its saver and its per-source writers. The recording start builds it, starts it and
// keeps it in the application's recording state (recording_commands::RecordingArea::manager)
// while the recording runs; the stop takes it out and takes it apart. Dropping a manager that still runs cleans its recording state and stops
// its device monitor and its streams, so its pipeline, saver and writers end in turn; the meeting
// folder stays.
//
// Output wake-up before capture (wake_audio_connection*) lives in audio/recording/audio_wake.h.
#pragma once

#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio/devices/device_monitor.h"
#include "audio/devices/configuration.h"
#include "audio/capture/pipeline.h"
#include "audio/recording/recording_saver.h"
#include "audio/recording/recording_state.h"
#include "audio/capture/stream.h"
#include "audio/transcription/vad.h"
#include "platform/audio_host.h"
#include "shell/runtime.h"

namespace app_lib::audio::recording_manager {

// The log target of every file of the module.
inline constexpr char kTarget[] = "app_lib::audio::recording_manager";

using Device = std::shared_ptr<devices::configuration::AudioDevice>;
using WriterTask = std::future<std::expected<void, std::string>>;

// What a manager is built on. `defaults` gives the process-wide audio host, the Silero detector
// and the saver's default options.
struct ManagerSeams {
  shell::Runtime* runtime = nullptr;
  std::shared_ptr<platform::audio_host::AudioHost> host;
  vad::SpeechDetectorFactory detector_factory;
  std::function<recording_saver::SaverOptions()> saver_options;
  // The pause before the streams open, after the pipeline and the saver run.
  std::chrono::milliseconds settle{50};
  // The watch over the recording's devices; none leaves the recording unwatched.
  std::optional<device_monitor::MonitorSeams> monitor;
  // The monotonic clock of the recording's durations (none: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> state_clock;

  static ManagerSeams defaults(shell::Runtime& runtime);
};

// Why a start failed: the pipeline (its speech detector) could not start, or no usable stream
// could be opened (or, with audio saving on, the meeting folder could not be made).
enum class StartErrorKind { SpeechRuntime, Capture };
struct RecordingStartError {
  StartErrorKind kind;
  std::string cause;
};

// The recording's durations as the stop took them: total, active and paused seconds.
struct DurationSnapshot {
  double total = 0.0;
  double active = 0.0;
  double paused = 0.0;
};

class RecordingManager {
 public:
  // An idle manager: a new recording state, no streams, no pipeline task, an empty saver, and
  // (with monitor seams) a device monitor that watches nothing yet, its event receiver kept for
  // the start to take.
  explicit RecordingManager(ManagerSeams seams);
  ~RecordingManager();
  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

  // Starts, in this order: the recording state, the pipeline, the saver (meeting folder first),
  // the per-source writers (only for a recording with a meeting platform and a data folder), then
  // the microphone stream and the system-audio stream. Answers the channel of 16 kHz speech
  // segments. A microphone whose stream cannot be opened fails the start before the system
  // stream is tried; a system stream that cannot be opened only leaves the recording without it;
  // neither stream fails with "No audio streams could be created". With `auto_save` on and no
  // consent hold, a meeting folder or checkpoint writer that cannot be set up fails the start
  // too, rather than record audio that could never be saved. Once per manager.
  std::expected<recording_state::AudioReceiver, RecordingStartError> start_recording(Device microphone, Device system_audio, bool auto_save);

  const std::shared_ptr<recording_state::RecordingState>& recording_state() const { return state_; }
  stream::AudioStreamManager& stream_manager() { return streams_; }
  pipeline::AudioPipelineManager& pipeline_manager() { return pipeline_; }
  recording_saver::RecordingSaver& saver() { return *saver_; }
  // The saver shared, so that a writer of its files need not hold the manager's lock.
  const std::shared_ptr<recording_saver::RecordingSaver>& shared_saver() const { return saver_; }

  // Null when the recording is not watched.
  device_monitor::AudioDeviceMonitor* device_monitor() { return monitor_.get(); }
  // The monitor's event receiver, once.
  std::optional<device_monitor::EventReceiver> take_device_events();

  // Installs the microphone stream a hot swap opened on `device`: the stream goes into the
  // microphone slot (one still there is released), the monitor, when there is one, watches the
  // new microphone and `system_audio` (the default output at the time of the swap, if any), and
  // the recording state records the new microphone. The caller holds the manager slot's lock
  // and has made sure this is the recording the stream was opened for.
  void set_mic_stream_after_swap(stream::AudioStream stream, std::shared_ptr<devices::configuration::AudioDevice> device,
                                 std::optional<std::string> system_audio);

  const std::optional<std::filesystem::path>& app_data_dir() const { return app_data_dir_; }
  void set_app_data_dir(std::optional<std::filesystem::path> dir) {
    saver_->set_data_dir(dir);
    app_data_dir_ = std::move(dir);
  }

  // Set by the stop just before it stops the recording state.
  std::optional<DurationSnapshot> duration_snapshot;

  // The per-source writers (microphone first), for the stop to wait for; none when not started.
  std::optional<std::pair<WriterTask, WriterTask>> take_transient_writers();

  // The consent hold's release (the saver has made the meeting folder): starts the per-source
  // writers that waited for it, once. The blocks that piled up in their channels meanwhile are
  // written first, so both files hold the audio from the recording's beginning.
  void start_pending_transient_writers();
  // The consent hold's refusal: the saver's transcript lines are forgotten, and per-source audio
  // still pending is dropped unwritten.
  void discard_held_side_data();

 private:
  void start_transient_writers(shell::Receiver<std::vector<float>> mic, shell::Receiver<std::vector<float>> system);
  std::expected<void, std::string> open_streams(const Device& microphone, const Device& system_audio);

  ManagerSeams seams_;
  std::shared_ptr<recording_state::RecordingState> state_;
  std::shared_ptr<recording_saver::RecordingSaver> saver_;
  pipeline::AudioPipelineManager pipeline_;
  // After the pipeline: streams stop before the pipeline manager lets its sender go.
  stream::AudioStreamManager streams_;
  // After the streams, so that it stops before them.
  std::unique_ptr<device_monitor::AudioDeviceMonitor> monitor_;
  std::optional<device_monitor::EventReceiver> device_events_;
  std::optional<std::filesystem::path> app_data_dir_;
  std::optional<std::pair<WriterTask, WriterTask>> transient_writers_;
  // Per-source audio waiting for the consent hold's release (microphone first).
  std::optional<std::pair<shell::Receiver<std::vector<float>>, shell::Receiver<std::vector<float>>>> pending_transient_;
};

}  // namespace app_lib::audio::recording_manager
