// The recording start: the process-wide state of the recording commands, the two start
// operations the shell's commands and the tray call, and the helpers of the start (device
// resolution with fall-back to the defaults, start failures, the transcript listener).
//
// Lock order: ENGINE_LIFECYCLE_LOCK (held by a start across waits) before any of the ordinary
// locks below, which are held only to look, take or put, one at a time, never across a wait.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices/discovery.h"
#include "audio/recording/recording_saver.h"
#include "audio/recording/recording_state.h"
#include "platform/audio_host.h"
#include "shell/app_handle.h"

namespace app_lib::audio::recording_manager {
class RecordingManager;
struct ManagerSeams;
struct RecordingStartError;
}  // namespace app_lib::audio::recording_manager

namespace app_lib::audio::recording_commands {

// The log target of every file of the module.
inline constexpr char kTarget[] = "app_lib::audio::recording_commands";

// IS_RECORDING, true while a recording runs, is in audio/running_recording.h.
// True while a stop is under way.
extern std::atomic<bool> IS_RECORDING_STOPPING;
// Recordings started since the process began: tells one recording from the next, so that a
// watcher of one never acts on a later one.
extern std::atomic<std::uint64_t> RECORDING_STARTS;
// Set by the pages before a start that needs consent; the next start takes it (and clears it).
extern std::atomic<bool> PERSISTENCE_HOLD_ARMED;
// Whether the cloud transcribes the running recording (its speech segments are dropped here).
extern std::atomic<bool> CLOUD_RECORDING;

// The manager of the running recording, or nothing.
struct RecordingManagerSlot {
  std::mutex mutex;
  std::unique_ptr<recording_manager::RecordingManager> manager;

  RecordingManagerSlot();
  ~RecordingManagerSlot();
};
extern RecordingManagerSlot RECORDING_MANAGER;

// The live transcription worker of the running recording; it ends when its input closes.
struct TranscriptionTaskSlot {
  std::mutex mutex;
  std::optional<std::future<void>> task;
};
extern TranscriptionTaskSlot TRANSCRIPTION_TASK;

// The id of the back-end "transcript-update" listener of the running recording.
struct ListenerIdSlot {
  std::mutex mutex;
  std::optional<std::uint64_t> id;
};
extern ListenerIdSlot TRANSCRIPT_LISTENER_ID;

// Transcript lines that arrive while a stop has the manager out of its slot.
struct StopTailSlot {
  std::mutex mutex;
  std::vector<recording_saver::LiveTranscriptSegment> segments;
};
extern StopTailSlot STOP_TAIL_SEGMENTS;

// The video-meeting service a meeting runs on, stored with the recording as "zoom",
// "google-meet" or "microsoft-teams".
enum class MeetingPlatform { Zoom, GoogleMeet, MicrosoftTeams };
std::string_view platform_text(MeetingPlatform platform);
std::optional<MeetingPlatform> platform_from_text(std::string_view text);

// What a start runs on besides the recording area itself. Tests register their own as managed
// state; otherwise `defaults()`: the model check and the worker of live transcription, the cloud
// question, the process-wide audio host, the Silero detector, the default recordings folder and
// the speaker-separation model prefetch.
struct StartSeams {
  // The recogniser is ready (may load a model); the error text goes to the pages.
  std::function<std::expected<void, std::string>(shell::AppHandle&)> validate_transcription_model_ready;
  // Starts the live worker on the speech segments; it runs until their channel closes.
  std::function<std::future<void>(shell::AppHandle&, recording_state::AudioReceiver)> start_transcription_task;
  // Whether the cloud processes the next recording.
  std::function<bool(shell::AppHandle&)> cloud_recording_mode;
  // What each recording's manager is built on.
  std::function<recording_manager::ManagerSeams(shell::AppHandle&)> manager_seams;
  // Fetches the speaker-separation models in the background while they are not ready; none
  // fetches nothing (tests, which must not reach the release host).
  std::function<void(shell::AppHandle&)> prefetch_diarization_models;
  // The microphone access check's wait and the output wake's silence.
  devices::discovery::AccessCheckTiming access_check;
  std::chrono::milliseconds wake_silence{300};
  // The most the start waits for the sound server, over all its calls together: a server that
  // stops answering fails the start once, not once for each call.
  std::chrono::milliseconds server_deadline{5000};

  static StartSeams defaults();
};

// The registered seams, or the defaults.
const StartSeams& start_seams(shell::AppHandle& app);

// Starts a recording with the named devices (each falls back to the system default; none named
// means the default); `meeting_name` absent gives "Meeting - <Mon D, HH:MM>". Emits
// "recording-starting", then "recording-started" (or "recording-start-failed" for a failure
// after the model check). "Recording already in progress" while one runs.
std::expected<void, std::string> start_recording_with_devices_and_meeting(shell::AppHandle& app, std::optional<std::string> mic_device_name,
                                                                          std::optional<std::string> system_device_name,
                                                                          std::optional<std::string> meeting_name);

// As above on the preferred devices of the recording preferences; `platform` ("zoom",
// "google-meet", "microsoft-teams"; another text counts as none) is stored with the recording
// and makes it write per-source audio for speaker separation.
std::expected<void, std::string> start_recording_with_meeting_and_platform(shell::AppHandle& app, std::optional<std::string> meeting_name,
                                                                           std::optional<std::string> platform);

// --- Helpers of the start ---

using Device = std::shared_ptr<devices::configuration::AudioDevice>;

// The requested microphone when it parses and the host lists an input of that exact name; else
// the default input ("mic-device-switched" {"device_name"} when a name had been requested); none
// without any input ("mic-unavailable" {}): the recording runs on system audio only.
Device resolve_mic_or_default(shell::AppHandle& app, platform::audio_host::AudioHost& host, const std::optional<std::string>& requested);

// The requested output when it parses (not checked against the host); else the default output;
// none without one. Emits nothing.
Device resolve_system_or_default(platform::audio_host::AudioHost& host, const std::optional<std::string>& requested);

// Wakes the output the recording will hear (a failure only logged), then checks that the default
// microphone delivers audio: "Microphone access required: {}" when it does not.
std::expected<void, std::string> prepare_audio_for_recording(shell::AppHandle& app, platform::audio_host::AudioHost& host,
                                                             const StartSeams& seams, const Device& system_audio);

// The text a failed manager start answers; a pipeline failure also emits "transcription-error".
std::string map_recording_start_error(shell::AppHandle& app, const recording_manager::RecordingStartError& error);

// Whether the recording `state` belongs to is still the live one.
bool session_live(const std::shared_ptr<recording_state::RecordingState>& state);

// Adds the line of one "transcript-update" payload to the running recording's saver (or, while a
// stop has the manager out, to STOP_TAIL_SEGMENTS). Holds no lock while the saver writes its file.
void record_transcript_update(const nlohmann::json& payload);

// "Bluetooth" or "Wired", from words in the device's name.
std::string classify_device_type(std::string_view name);

// Emits "recording-start-failed" {"message": "Recording failed to start"} when it ends armed.
class StartFailureNotifier {
 public:
  explicit StartFailureNotifier(shell::AppHandle& app) : app_(&app) {}
  ~StartFailureNotifier();
  StartFailureNotifier(const StartFailureNotifier&) = delete;
  StartFailureNotifier& operator=(const StartFailureNotifier&) = delete;
  void disarm() { app_ = nullptr; }

 private:
  shell::AppHandle* app_;
};

}  // namespace app_lib::audio::recording_commands
