// The recording start: the application's recording state (`RecordingArea`), the two start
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
#include "audio/recording/recording_extras.h"
#include "audio/recording/recording_saver.h"
#include "audio/recording/recording_state.h"
#include "audio/recording/save_wait.h"
#include "audio/running_recording.h"
#include "platform/audio_host.h"
#include "shell/app_handle.h"

namespace app_lib::audio::transcription::worker {
struct LiveProgress;
}

namespace app_lib::audio::recording_manager {
class RecordingManager;
struct ManagerSeams;
struct RecordingStartError;
}  // namespace app_lib::audio::recording_manager

namespace app_lib::audio::recording_commands {

// The log target of every file of the module.
inline constexpr char kTarget[] = "app_lib::audio::recording_commands";

// The manager of the running recording, or nothing.
struct RecordingManagerSlot {
  std::mutex mutex;
  std::unique_ptr<recording_manager::RecordingManager> manager;

  RecordingManagerSlot();
  ~RecordingManagerSlot();
};

// The live transcription worker of the running recording; it ends when its input closes.
struct TranscriptionTaskSlot {
  std::mutex mutex;
  std::optional<std::future<void>> task;
};

// The id of the back-end "transcript-update" listener of the running recording.
struct ListenerIdSlot {
  std::mutex mutex;
  std::optional<std::uint64_t> id;
};

// Transcript lines that arrive while a stop has the manager out of its slot.
struct StopTailSlot {
  std::mutex mutex;
  std::vector<recording_saver::LiveTranscriptSegment> segments;
};

// The application's recording: one per application, in its managed state from the first use
// (`recording_area`), so that two applications in one process never share a recording. Whether it
// runs or stops (`running`) and the live worker's progress (`live`) are parts of it that the parts
// below the recording reach by their own types (running_flags, worker::live_progress).
//
// Lock order: the stop's lock, then the slots' own locks, each held only to look, take or put, one
// at a time; the manager slot's lock before the live journal's (recording_extras).
struct RecordingArea {
  RecordingArea(std::shared_ptr<RunningFlags> running, std::shared_ptr<transcription::worker::LiveProgress> live);
  ~RecordingArea();
  RecordingArea(const RecordingArea&) = delete;
  RecordingArea& operator=(const RecordingArea&) = delete;

  const std::shared_ptr<RunningFlags> running;
  const std::shared_ptr<transcription::worker::LiveProgress> live;
  // Recordings started so far: tells one recording from the next, so that a watcher of one never
  // acts on a later one.
  std::atomic<std::uint64_t> starts{0};
  // Set by the pages before a start that needs consent; the next start takes it (and clears it).
  std::atomic<bool> hold_armed{false};
  // Whether the cloud transcribes the running recording (its speech segments are dropped here).
  std::atomic<bool> cloud{false};
  RecordingManagerSlot manager;
  TranscriptionTaskSlot task;
  ListenerIdSlot listener;
  StopTailSlot tail;
  // One stop at a time: a second waits for the first and then finds nothing running.
  std::mutex stop_lock;
  // The microphone fall-back's (mic_fallback.h): a fallback is under way (at most one runs at a
  // time); failed fallbacks of the current recording (the start and every successful fallback set
  // it to 0); and the microphone the recording lost with no other to take.
  std::atomic<bool> mic_swap_in_progress{false};
  std::atomic<std::uint32_t> mic_fallback_failed_attempts{0};
  struct LostMicrophone {
    std::weak_ptr<recording_state::RecordingState> recording;
    std::string name;
  };
  std::mutex lost_mutex;
  std::optional<LostMicrophone> lost_microphone;
  // The folder a stop is saving once the manager is out of its slot, kept from the recovery
  // commands until the save is over (checkpoint_recovery.h).
  struct SavingFolder {
    std::mutex mutex;
    std::optional<std::filesystem::path> folder;
  };
  SavingFolder saving;
  // What the stopped recording waits for before removals may run (save_wait.h).
  save_wait::Waits save_waits;
  // What the user adds to the running recording, and its calendar event (recording_extras.h).
  recording_extras::Live extras;
};
RecordingArea& recording_area(shell::AppHandle& app);
std::shared_ptr<RecordingArea> shared_recording_area(shell::AppHandle& app);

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
bool session_live(shell::AppHandle& app, const std::shared_ptr<recording_state::RecordingState>& state);
bool session_live(RecordingArea& area, const std::shared_ptr<recording_state::RecordingState>& state);

// Adds the line of one "transcript-update" payload to the running recording's saver (or, while a
// stop has the manager out, to the stop's tail). Holds no lock while the saver writes its file.
void record_transcript_update(shell::AppHandle& app, const nlohmann::json& payload);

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
