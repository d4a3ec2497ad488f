/*
 * Assembles a recording from its far end to its source: the channels and the pipeline first, then
 * the saver and the per-source writers, and the capture streams last, so the readers are in place
 * before audio comes. The streams feed the shared recording state; the pipeline gets that state
 * and the senders for speech, recorded audio and per-source samples. A consent hold changes the
 * per-source path: without a meeting folder the receivers are set aside until the release starts
 * their writers or the refusal drops them. Nothing here takes a lock, so calls on a running
 * manager rely on the caller's RECORDING_MANAGER lock.
 */
#include "audio/recording/recording_manager.h"

#include <thread>

#include "audio/capture/backend_config.h"
#include "audio/devices/device_detection.h"
#include "audio/diarization/transient_sink.h"
#include "log/log.h"
#include "recording/meeting_places.h"

namespace app_lib::audio::recording_manager {
namespace {

// Samples per second, used alike for the pipeline, the per-source files and device detection. With
// it, the 512 frames below are about 10.7 ms of audio.
constexpr std::uint32_t kRate = 48000;
// The buffer the device kind is judged by, in frames.
constexpr std::uint32_t kDetectFrames = 512;

// An absent device gets the placeholder name and the Unknown kind without any detection, so the
// pipeline always receives a description for both sources.
pipeline::DeviceInfo describe(const Device& device, std::string_view absent, platform::audio_host::AudioHost* host) {
  if (!device) return {std::string(absent), device_detection::InputDeviceKind::Unknown};
  return {device->name, device_detection::detect(device->name, kDetectFrames, kRate, host)};
}

// Unlike describe, leaves an absent device without a name, so the saver is not told of a device
// called "No Microphone".
std::optional<std::string> name_of(const Device& device) {
  if (!device) return std::nullopt;
  return device->name;
}

}  // namespace

// Leaves `monitor` and `state_clock` empty: a manager built on these seams is unwatched and runs
// on the steady clock unless the caller fills them in. The runtime is kept as a plain pointer and
// used again at each start of a writer or stream, so it must outlive the manager.
ManagerSeams ManagerSeams::defaults(shell::Runtime& runtime) {
  ManagerSeams seams;
  seams.runtime = &runtime;
  seams.host = platform::audio_host::default_host();
  seams.detector_factory = vad::silero_detector_factory();
  seams.saver_options = [] { return recording_saver::SaverOptions{}; };
  return seams;
}

// The other members are built from seams_, so it must stay the first one declared. A runtime is
// required, as it is dereferenced here; the clock, the saver options and the monitor may each be
// empty.
RecordingManager::RecordingManager(ManagerSeams seams)
    : seams_(std::move(seams)),
      state_(seams_.state_clock ? recording_state::RecordingState::create(seams_.state_clock) : recording_state::RecordingState::create()),
      saver_(std::make_shared<recording_saver::RecordingSaver>(*seams_.runtime, seams_.saver_options ? seams_.saver_options()
                                                                                                      : recording_saver::SaverOptions{})),
      pipeline_(*seams_.runtime, seams_.detector_factory) {
  if (seams_.monitor) {
    monitor_ = std::make_unique<device_monitor::AudioDeviceMonitor>(std::move(*seams_.monitor));
    // Moving out of an optional leaves it engaged with an emptied value; the reset makes it say
    // that no monitor seams are left.
    seams_.monitor.reset();
    device_events_ = monitor_->take_event_receiver();
  }
}

std::optional<device_monitor::EventReceiver> RecordingManager::take_device_events() {
  std::optional<device_monitor::EventReceiver> out;
  // The swap leaves the member empty, so a second call answers nothing. A plain move would leave
  // it engaged and hand out a spent receiver.
  out.swap(device_events_);
  return out;
}

void RecordingManager::set_mic_stream_after_swap(stream::AudioStream stream, std::shared_ptr<devices::configuration::AudioDevice> device,
                                                 std::optional<std::string> system_audio) {
  streams_.set_mic_stream(std::move(stream));
  // The device's name is read here, so the device may be moved into the state only afterwards.
  if (monitor_) monitor_->notify_mic_swapped(device->name, std::move(system_audio));
  state_->set_microphone_device(std::move(device));
}

RecordingManager::~RecordingManager() {
  // The state first: it stops feeding the pipeline, whose input then closes once the pipeline
  // manager's own sender goes with it; the pipeline's end closes the saver's and writers' inputs.
  state_->cleanup();
  monitor_.reset();
  streams_.stop_streams();
}

// The error's kind tells the step that failed: SpeechRuntime for the pipeline, Capture for the
// saver or the streams.
std::expected<recording_state::AudioReceiver, RecordingStartError> RecordingManager::start_recording(Device microphone, Device system_audio,
                                                                                                      bool auto_save) {
  brisel_core::log::info(kTarget, "Starting recording manager (auto_save: {})", auto_save);
  // Both channels are unbounded: what the pipeline sends before the saver or the caller starts to
  // read waits in them instead of blocking the pipeline.
  auto [speech_tx, speech_rx] = shell::unbounded_channel<recording_state::AudioChunk>();
  auto [recording_tx, recording_rx] = shell::unbounded_channel<recording_state::AudioChunk>();
  state_->start_recording();

  const auto mic_info = describe(microphone, "No Microphone", seams_.host.get());
  const auto system_info = describe(system_audio, "No System Audio", seams_.host.get());

  // Per-source files only for a recording the meeting detector started (it names a platform),
  // and only with a data folder to put them in.
  std::optional<pipeline::SamplesSender> mic_raw_tx, system_raw_tx;
  std::optional<shell::Receiver<std::vector<float>>> mic_raw_rx, system_raw_rx;
  if (saver_->platform() && app_data_dir_) {
    // The pairs are moved to the optionals outside this block because the senders go to the
    // pipeline and the receivers to the writers further down. Either all four are set or none.
    auto [mtx, mrx] = shell::unbounded_channel<std::vector<float>>();
    auto [stx, srx] = shell::unbounded_channel<std::vector<float>>();
    mic_raw_tx = std::move(mtx);
    mic_raw_rx = std::move(mrx);
    system_raw_tx = std::move(stx);
    system_raw_rx = std::move(srx);
  }

  if (auto started = pipeline_.start(state_, std::move(speech_tx), kRate, std::move(recording_tx), mic_info, system_info, std::move(mic_raw_tx),
                                     std::move(system_raw_tx));
      !started) {
    state_->stop_recording();
    return std::unexpected(RecordingStartError{StartErrorKind::SpeechRuntime, started.error()});
  }

  if (auto accumulating = saver_->start_accumulation(auto_save, std::move(recording_rx)); !accumulating) {
    return std::unexpected(RecordingStartError{StartErrorKind::Capture, accumulating.error()});
  }
  saver_->set_device_info(name_of(microphone), name_of(system_audio));

  if (mic_raw_rx && system_raw_rx) start_transient_writers(std::move(*mic_raw_rx), std::move(*system_raw_rx));

  // Blocks the calling thread, for 50 ms by default, between the set-up of the readers and the
  // first audio.
  std::this_thread::sleep_for(seams_.settle);

  if (auto opened = open_streams(microphone, system_audio); !opened) {
    return std::unexpected(RecordingStartError{StartErrorKind::Capture, opened.error()});
  }
  // At least one stream is open here, since open_streams fails otherwise: the count is 2 with both
  // sources and 1 when the microphone is absent or the system stream did not open.
  const int active = int(streams_.has_mic_stream()) + int(streams_.has_system_stream());
  brisel_core::log::info(kTarget, "Recording manager started successfully with {} active streams", active);
  // A structured binding is not moved implicitly on return, so the move has to be written out.
  return std::move(speech_rx);
}

void RecordingManager::start_transient_writers(shell::Receiver<std::vector<float>> mic, shell::Receiver<std::vector<float>> system) {
  // The folder is named after the meeting folder. Under a consent hold that folder is made only
  // at the release: the blocks wait in their channels until then.
  const auto folder = saver_->meeting_folder();
  // A hold without a folder means that the folder may still come, so the receivers are kept.
  // Without a data folder there would be no place for the files even then, and the next check lets
  // the receivers go.
  if (!folder && app_data_dir_ && saver_->hold()) {
    brisel_core::log::info(kTarget, "Per-source audio waits for the consent hold's release");
    pending_transient_.emplace(std::move(mic), std::move(system));
    return;
  }
  if (!folder || !app_data_dir_) {
    brisel_core::log::info(kTarget, "No meeting folder yet: no per-source audio for this recording");
    return;
  }
  const auto dir = brisel_core::recording::meeting_places::per_source_audio_dir(*app_data_dir_, *folder);
  std::optional<transient_sink::FollowedHold> hold;
  if (auto handle = saver_->hold()) {
    // The cap is read once, while the state is asked anew through a copy of the handle that the
    // function owns, so the writers can follow a release or a refusal after this method has
    // returned.
    hold = transient_sink::FollowedHold{.cap_seconds = handle->status().cap_seconds, .state = [handle = *handle] { return handle.state(); }};
  }
  auto mic_task = transient_sink::spawn_transient_writer(*seams_.runtime, std::move(mic), dir / "mic_only.wav", kRate, hold);
  auto system_task = transient_sink::spawn_transient_writer(*seams_.runtime, std::move(system), dir / "sys_only.wav", kRate, hold);
  transient_writers_.emplace(std::move(mic_task), std::move(system_task));
}

// Judges the two sources differently: a microphone that was asked for must open, while a failed
// system stream is only logged.
std::expected<void, std::string> RecordingManager::open_streams(const Device& microphone, const Device& system_audio) {
  namespace backend = capture::backend_config;
  brisel_core::log::info(kTarget, "🎙️ Starting audio streams with backend: {}", backend::debug_name(backend::BACKEND_CONFIG().get()));
  if (microphone) {
    auto stream = stream::AudioStream::create(*seams_.runtime, *seams_.host, microphone, state_, recording_state::DeviceType::Microphone);
    if (!stream) {
      brisel_core::log::error(kTarget, "❌ Failed to create microphone stream: {}", stream.error());
      return std::unexpected(stream.error());
    }
    state_->set_microphone_device(microphone);
    streams_.set_mic_stream(std::move(*stream));
  }
  if (system_audio) {
    auto stream = stream::AudioStream::create(*seams_.runtime, *seams_.host, system_audio, state_, recording_state::DeviceType::System);
    if (stream) {
      state_->set_system_device(system_audio);
      streams_.set_system_stream(std::move(*stream));
      brisel_core::log::info(kTarget, "✅ System audio stream created with {} backend", backend::debug_name(backend::BACKEND_CONFIG().get()));
    } else {
      brisel_core::log::warn(kTarget, "⚠️ Failed to create system audio stream: {}", stream.error());
    }
  }
  // Reached with no stream when neither device was given, or when there was no microphone and the
  // system stream failed.
  if (!streams_.has_mic_stream() && !streams_.has_system_stream()) return std::unexpected(std::string("No audio streams could be created"));
  return {};
}

// The exchange empties the member, so the tasks are handed out once and a second call answers
// nothing.
std::optional<std::pair<WriterTask, WriterTask>> RecordingManager::take_transient_writers() { return std::exchange(transient_writers_, std::nullopt); }

void RecordingManager::start_pending_transient_writers() {
  // The member is emptied before the start because start_transient_writers may fill it again: if
  // the release made no folder, the same receivers are set aside once more with their blocks.
  auto pending = std::exchange(pending_transient_, std::nullopt);
  if (!pending) return;
  // A pair already running is let go on its own; the new pair takes its place.
  start_transient_writers(std::move(pending->first), std::move(pending->second));
}

void RecordingManager::discard_held_side_data() {
  saver_->clear_transcript_segments();
  // Dropping the receivers closes the channels: the blocks they held are gone, nothing is written.
  pending_transient_.reset();
}

}  // namespace app_lib::audio::recording_manager
