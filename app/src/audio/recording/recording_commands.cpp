/*
 * Starts a recording and keeps its live transcript. Both public starts fill a StartRequest and go
 * through run_start, which refuses a second recording, checks the speech model unless the cloud
 * will process the audio, resolves the devices, configures a manager and starts it. The manager
 * then goes into the shared RecordingArea, and the flags there are raised after it, because
 * session_live needs both. Speech audio leaves the manager through a receiver that goes to the
 * transcription worker or to a discard sink, and "transcript-update" events come back to the saver
 * through record_transcript_update. Callers learn of failures from the returned text, the pages
 * from events.
 */
#include "audio/recording/recording_commands.h"

#include <nlohmann/json.hpp>

#include <array>
#include <ctime>

#include "audio/common.h"
#include "audio/diarization/models.h"
#include "audio/recording/audio_wake.h"
#include "audio/recording/folder_taken.h"
#include "audio/recording/held_audio.h"
#include "audio/recording/mic_fallback.h"
#include "audio/recording/persistence_gate.h"
#include "audio/recording/recording_extras.h"
#include "audio/recording/recording_manager.h"
#include "audio/recording/recording_preferences.h"
#include "audio/recording/save_wait.h"
#include "audio/transcription/engine.h"
#include "audio/transcription/worker.h"
#include "cloud/run.h"
#include "cloud_desktop/cloud_account.h"
#include "log/log.h"
#include "recording_session/recording_health.h"
#include "text/unicode.h"
#include "tray/desktop.h"
#include "settings/privacy/erasure_run.h"

namespace app_lib::audio::recording_commands {

// Defined here, where RecordingManager is a complete type: the slot owns it through a unique_ptr,
// whose deletion needs the full definition.
RecordingManagerSlot::RecordingManagerSlot() = default;
RecordingManagerSlot::~RecordingManagerSlot() = default;

RecordingArea::RecordingArea(std::shared_ptr<RunningFlags> running, std::shared_ptr<transcription::worker::LiveProgress> live)
    : running(std::move(running)), live(std::move(live)) {}
RecordingArea::~RecordingArea() = default;

std::shared_ptr<RecordingArea> shared_recording_area(shell::AppHandle& app) {
  if (auto found = app.state().get<RecordingArea>()) return found;
  // Two first uses may race: the first registration stands and both are given it.
  (void)app.state().manage(std::make_shared<RecordingArea>(shared_running_flags(app), transcription::worker::shared_live_progress(app)));
  return app.state().get<RecordingArea>();
}
// The shared_ptr is a temporary, so the reference stays valid through the share that the
// application's state keeps.
RecordingArea& recording_area(shell::AppHandle& app) { return *shared_recording_area(app); }

namespace {

namespace ah = platform::audio_host;
using devices::configuration::AudioDevice;
using devices::configuration::DeviceType;
using recording_manager::RecordingManager;
using recording_manager::StartErrorKind;

// Quotes and control characters come out escaped, so a device named Desk "A" is logged as
// Some("Desk \"A\"") and cannot break the log line. The replace handler matters: without it, dump
// throws on invalid UTF-8, and a badly encoded device name would end the start.
std::string shown(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

// Sends an event and says whether it got out: a page sink that fails must not look like success.
std::expected<void, std::string> try_emit(shell::AppHandle& app, std::string_view name, const nlohmann::json& payload) {
  try {
    app.emit(name, payload);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}
// For events whose loss must not change the outcome. The steps that a start depends on call
// try_emit and read its result.
void emit_quietly(shell::AppHandle& app, std::string_view name, const nlohmann::json& payload) { (void)try_emit(app, name, payload); }

// "Meeting - Mar 4, 09:05" in local time; English month names whatever the locale.
std::string default_meeting_name() {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", local.tm_hour, local.tm_min);
  // The modulo keeps the index inside the twelve names whatever tm_mon holds. The day is not
  // padded, the clock is.
  return std::string("Meeting - ") + kMonths[static_cast<std::size_t>(local.tm_mon) % 12] + " " + std::to_string(local.tm_mday) + ", " + clock;
}

bool cloud_mode_of(shell::AppHandle& app) {
  auto context = cloud_account::context_of(app);
  if (!context) return false;  // the database is not open yet: nothing can be processed in the cloud
  return brisel_core::cloud::run::processor_if_cloud(*context) != nullptr;
}

// Must run before the manager's start_recording, so that the first mixed audio already meets the
// gate. At 48 kHz the cap of 600 seconds is 28,800,000 samples per channel.
void apply_persistence_hold(shell::AppHandle& app, RecordingManager& manager, bool armed) {
  if (!armed) return;
  auto on_overflow = [link = app.link()] {
    // The 600.0 sent to the pages is written out here, so it has to change together with
    // kHoldCapSeconds.
    link.run([](shell::AppHandle& app) { emit_quietly(app, "recording-persistence-hold-overflow", nlohmann::json{{"capSeconds", 600.0}}); });
  };
  manager.saver().set_hold(persistence_gate::HoldHandle(persistence_gate::kHoldCapSeconds), std::move(on_overflow));
  brisel_core::log::info(kTarget, "Recording will be held in memory until consent is confirmed");
}

// Runs when the manager is already in its slot: from begin() on, session_live looks there for the
// recording's state. Resetting the failed attempts gives each recording its own three microphone
// fallbacks, whatever the one before it used up.
void finalize_recording_start(RecordingArea& area) {
  brisel_core::log::info(kTarget, "🔍 Setting the recording running and resetting the speech-detected flag");
  area.starts.fetch_add(1);
  area.running->begin();
  area.mic_fallback_failed_attempts.store(0);
  area.live->speech_detected_emitted.store(false);
  brisel_core::log::info(kTarget, "🔍 Speech-detected flag reset to: {}", area.live->speech_detected_emitted.load());
}

// Takes back what a start put in place once the recording runs: the manager out of its slot and
// stopped (streams, then the pipeline with its last audio), the listener, the flags. The meeting
// folder stays, as after any failed start.
void undo_running_start(shell::AppHandle& app) {
  auto& area = recording_area(app);
  std::unique_ptr<RecordingManager> manager;
  {
    std::lock_guard lock(area.manager.mutex);
    // Moved out under the lock and stopped after it, so that queries needing the slot find it
    // empty at once and do not wait while the streams and the pipeline wind down.
    manager = std::move(area.manager.manager);
  }
  area.running->end();
  area.cloud.store(false);
  std::optional<std::uint64_t> listener;
  {
    std::lock_guard lock(area.listener.mutex);
    // The exchange clears the stored id in the same step that reads it, so the listener is removed
    // once even if another path looks at the slot afterwards.
    listener = std::exchange(area.listener.id, std::nullopt);
  }
  if (listener) app.events().unlisten(*listener);
  if (manager) {
    manager->recording_state()->stop_recording();
    manager->stream_manager().stop_streams();
    manager->pipeline_manager().force_flush_and_stop();
    manager.reset();
  }
  // The worker ends by itself now that its input has closed.
  {
    std::lock_guard lock(area.task.mutex);
    area.task.task.reset();
  }
  tray::desktop::update_tray_menu(app);
}

// The steps both starts share; they differ in where the devices come from, in the platform and
// in what "recording-started" says.
struct StartRequest {
  std::optional<std::string> mic_device_name;
  std::optional<std::string> system_device_name;
  std::optional<std::string> meeting_name;
  std::optional<MeetingPlatform> platform;
  bool from_preferences = false;
};

// Every early return before the manager reaches its slot leaves the area without a new recording,
// as the manager is still a local. After finalize_recording_start that no longer holds, and a
// failure has to go through undo_running_start.
std::expected<void, std::string> run_start(shell::AppHandle& app, StartRequest request) {
  // A meeting recorded now would come after the erasure or deletion under way had looked; and
  // from here until the page has saved it, no erasure or deletion may start.
  auto& area = recording_area(app);
  const auto claim = save_wait::claim_start(app);
  if (!claim) return std::unexpected(std::string(brisel_core::settings::privacy::erasure::kWaitForErasure));
  const bool hold_armed = area.hold_armed.exchange(false);
  // A start asked for while a recording runs is refused further down, so it must not wipe that
  // recording's extras and language on its way there.
  if (!area.running->recording.load()) {
    recording_extras::reset(app);
    recording_health::reset_recording_language();
  }
  brisel_core::log::info(kTarget, "Starting recording - mic: {}, system: {}, meeting name given: {}", shown(request.mic_device_name),
                         shown(request.system_device_name), request.meeting_name.has_value());
  const StartSeams& seams = start_seams(app);

  // Held until the manager is in place, so no engine unload runs between the model check and the
  // worker's start.
  std::optional<common::EngineLifecycleGuard> lifecycle;
  lifecycle.emplace(common::acquire_engine_lifecycle_lock());
  // Checked again under the lifecycle lock. Of two starts that both passed the earlier look, the
  // second gets the lock after the first has raised the flag, and ends here.
  if (area.running->recording.load()) return std::unexpected(std::string("Recording already in progress"));

  // Read once and used for both decisions: whether a local model must be ready, and where the
  // speech audio goes. Asking again later could give another answer if the setting changed
  // meanwhile, and start a worker whose model was not checked.
  const bool cloud = seams.cloud_recording_mode(app);
  if (!cloud) {
    if (auto ready = seams.validate_transcription_model_ready(app); !ready) {
      brisel_core::log::error(kTarget, "{}", ready.error());
      emit_quietly(app, "transcription-error",
                   nlohmann::json{{"actionable", false}, {"error", ready.error()}, {"phase", "startup"},
                                  {"userMessage", "Recording cannot start: " + ready.error()}});
      return std::unexpected(ready.error());
    }
  }
  if (auto emitted = try_emit(app, "recording-starting", nlohmann::json{{"message", "Recording initialization started"}}); !emitted) {
    return std::unexpected(emitted.error());
  }
  // Made after "recording-starting" went out, so the two events pair up: any return from here to
  // disarm() sends "recording-start-failed". A model that is not ready returns earlier and sends
  // "transcription-error" alone.
  StartFailureNotifier notifier(app);

  // The start does not wait for this. The function is copied into the task, which may still run
  // when this call has returned.
  if (!diarization::models_ready(app).load() && seams.prefetch_diarization_models) {
    app.link().spawn_blocking([prefetch = seams.prefetch_diarization_models](shell::AppHandle& app) { prefetch(app); });
  }

  auto manager_seams = seams.manager_seams(app);
  // Refers into manager_seams, so its last use has to come before the seams are moved into the
  // manager below.
  ah::AudioHost& host = *manager_seams.host;
  // Ends with the start; the running recording's calls have their own limits.
  const ah::CallDeadline server_deadline(std::chrono::steady_clock::now() + seams.server_deadline);
  std::optional<recording_preferences::RecordingPreferences> preferences;
  // The stored devices replace whatever names the request carried. The preferences are kept so
  // that auto_save below comes from the same load; a start with given devices loads them there
  // instead.
  if (request.from_preferences) {
    preferences = recording_preferences::load_recording_preferences(app);
    request.system_device_name = preferences->preferred_system_device;
    request.mic_device_name = preferences->preferred_mic_device;
  }
  // The output comes first because preparing the audio wakes it before microphone access is
  // checked, and the microphone is resolved after that check has passed. Either device may be
  // null, which means that side is not recorded.
  const Device system_audio = resolve_system_or_default(host, request.system_device_name);
  if (auto prepared = prepare_audio_for_recording(app, host, seams, system_audio); !prepared) return std::unexpected(prepared.error());
  const Device microphone = resolve_mic_or_default(app, host, request.mic_device_name);

  auto manager = std::make_unique<RecordingManager>(std::move(manager_seams));
  if (!preferences) preferences = recording_preferences::load_recording_preferences(app);
  const bool auto_save = preferences->auto_save;
  // All that the saver, the hold and the error callback need is set before start_recording, as
  // from that call on audio may arrive and errors may be reported.
  manager->saver().set_meeting_name(request.meeting_name ? *request.meeting_name : default_meeting_name());
  if (request.platform) manager->saver().set_platform(std::string(platform_text(*request.platform)));
  if (auto data = app.app_data_dir()) manager->set_app_data_dir(*data);
  // No name the meeting's folder takes is one another meeting's row names while its folder is away.
  manager->saver().set_folder_taken(folder_taken::of_app(app, /*with_records=*/false));
  // Audio no disk takes at the stop waits in the application's keeper, which its Quit asks about.
  manager->saver().set_keeper(held_audio::keeper_of(app));
  // The manager is the application's and may be taken apart as it ends: what it tells reaches the
  // application through its link.
  manager->saver().set_on_folder_change([link = app.link()](const recording_places::FolderChange& change) {
    // Shown, not sent back: a lossy text is only ever read here.
    nlohmann::json payload{{"cause", recording_places::cause_name(change.cause)},
                           {"folder", brisel_core::text::replace_invalid_utf8(change.to.native())},
                           {"previous", brisel_core::text::replace_invalid_utf8(change.from.native())}};
    if (change.renamed_from) payload["renamed_from"] = brisel_core::text::replace_invalid_utf8(change.renamed_from->filename().native());
    link.run([&payload](shell::AppHandle& app) { emit_quietly(app, "recording-folder-changed", payload); });
  });
  apply_persistence_hold(app, *manager, hold_armed);
  manager->recording_state()->set_error_callback([link = app.link()](recording_state::AudioError kind) {
    link.run([kind](shell::AppHandle& app) {
      emit_quietly(app, "recording-error", nlohmann::json(std::string(recording_state::audio_error_text(kind))));
    });
  });

  auto speech = manager->start_recording(microphone, system_audio, auto_save);
  if (!speech) {
    // Mapped while the manager still exists, then the manager is dropped. The notifier is still
    // armed here, so the pages also get "recording-start-failed".
    const std::string text = map_recording_start_error(app, speech.error());
    manager.reset();
    return std::unexpected(text);
  }

  // The device monitor watches the devices the state now names, started while the manager is
  // still this start's alone (its events are ignored until the recording is running); without it the
  // recording runs unwatched.
  if (auto watched = start_device_watch(app, *manager); !watched) {
    brisel_core::log::warn(kTarget, "Failed to start device monitoring: {}", watched.error());
  }
  {
    std::lock_guard lock(area.manager.mutex);
    area.manager.manager = std::move(manager);
  }
  finalize_recording_start(area);
  // Released after the flag is up and no earlier: a start waiting on this lock must find the
  // recording running.
  lifecycle.reset();
  notifier.disarm();

  area.cloud.store(cloud);
  if (cloud) {
    recording_saver::spawn_discard_sink(app.runtime(), std::move(*speech));
  } else {
    auto task = seams.start_transcription_task(app, std::move(*speech));
    // The worker is started before the lock is taken, which then covers just the storing of its
    // handle.
    std::lock_guard lock(area.task.mutex);
    area.task.task = std::move(task);
  }
  // The listener is on the application's own events, which it cannot outlive.
  const auto listener =
      app.events().listen("transcript-update", [&app](const nlohmann::json& payload) { record_transcript_update(app, payload); });
  {
    std::lock_guard lock(area.listener.mutex);
    // Kept so that the listener can be removed later. Left registered, it would handle the next
    // recording's lines a second time.
    area.listener.id = listener;
  }

  nlohmann::json started;
  if (request.from_preferences) {
    started = {{"cloud", cloud},
               {"devices", {"Default Microphone", "Default System Audio"}},
               {"message", "Recording started successfully with parallel processing"},
               {"workers", 3}};
  } else {
    // These are the names asked for, with a fixed label where none was given. When a requested
    // microphone was replaced by the default one, "mic-device-switched" has already carried the
    // name in use.
    started = {{"cloud", cloud},
               {"devices", {request.mic_device_name.value_or("Default Microphone"), request.system_device_name.value_or("Default System Audio")}},
               {"message", "Recording started with custom devices and parallel processing"},
               {"workers", 3}};
  }
  if (auto emitted = try_emit(app, "recording-started", started); !emitted) {
    // The pages never learn of this recording: it must not go on behind their back.
    brisel_core::log::error(kTarget, "Could not announce the recording, stopping it: {}", emitted.error());
    undo_running_start(app);
    return std::unexpected(emitted.error());
  }
  tray::desktop::update_tray_menu(app);
  return {};
}

}  // namespace

// --- seams ---

StartSeams StartSeams::defaults() {
  StartSeams seams;
  seams.validate_transcription_model_ready = [](shell::AppHandle& app) { return transcription::engine::validate_transcription_model_ready(app); };
  seams.start_transcription_task = [](shell::AppHandle& app, recording_state::AudioReceiver receiver) {
    return transcription::worker::start_transcription_task(app, std::move(receiver));
  };
  seams.cloud_recording_mode = cloud_mode_of;
  seams.manager_seams = [](shell::AppHandle& app) {
    auto manager = recording_manager::ManagerSeams::defaults(app.runtime());
    // The general defaults know just the run time. The monitor's seams need the application
    // itself, so they are filled in here.
    manager.monitor = device_monitor::MonitorSeams::for_app(app);
    return manager;
  };
  seams.prefetch_diarization_models = diarization::prefetch_diarization_models;
  return seams;
}

// Seams registered in the application's state are used whole, with no filling in from the
// defaults, so whoever registers them must set every function a start calls. The prefetch is the
// exception: run_start skips it when it is empty.
const StartSeams& start_seams(shell::AppHandle& app) {
  static const StartSeams defaults = StartSeams::defaults();
  if (auto registered = app.state().get<StartSeams>()) return *registered;
  return defaults;
}

// The text goes to the saver and is also what platform_from_text compares with, so changing a
// spelling changes what is stored and what is accepted together.
std::string_view platform_text(MeetingPlatform platform) {
  switch (platform) {
    case MeetingPlatform::Zoom: return "zoom";
    case MeetingPlatform::GoogleMeet: return "google-meet";
    case MeetingPlatform::MicrosoftTeams: return "microsoft-teams";
  }
  // Reached just for a value outside the enumerators.
  return "zoom";
}

// The match is exact: "google-meet" is found, "Google-Meet" gives nothing. A new platform has to
// be added to this list as well as to the switch above, or its text is refused.
std::optional<MeetingPlatform> platform_from_text(std::string_view text) {
  for (const auto p : {MeetingPlatform::Zoom, MeetingPlatform::GoogleMeet, MeetingPlatform::MicrosoftTeams}) {
    if (platform_text(p) == text) return p;
  }
  return std::nullopt;
}

// --- the starts ---

std::expected<void, std::string> start_recording_with_devices_and_meeting(shell::AppHandle& app, std::optional<std::string> mic_device_name,
                                                                          std::optional<std::string> system_device_name,
                                                                          std::optional<std::string> meeting_name) {
  // The last argument keeps the preferred devices out of it: a missing name here means the
  // system's default device, not the stored preference.
  return run_start(app, StartRequest{std::move(mic_device_name), std::move(system_device_name), std::move(meeting_name), std::nullopt, false});
}

// An unknown platform costs the recording its platform and nothing more. The two empty device
// names are filled from the preferences in run_start.
std::expected<void, std::string> start_recording_with_meeting_and_platform(shell::AppHandle& app, std::optional<std::string> meeting_name,
                                                                           std::optional<std::string> platform) {
  std::optional<MeetingPlatform> parsed;
  if (platform) {
    parsed = platform_from_text(*platform);
    if (!parsed) brisel_core::log::warn(kTarget, "Unknown meeting platform {}; recording without one", shown(platform));
  }
  return run_start(app, StartRequest{std::nullopt, std::nullopt, std::move(meeting_name), parsed, true});
}

// --- helpers ---

Device resolve_mic_or_default(shell::AppHandle& app, ah::AudioHost& host, const std::optional<std::string>& requested) {
  if (requested) {
    auto parsed = AudioDevice::from_name(*requested);
    if (!parsed) {
      brisel_core::log::warn(kTarget, "⚠️ Requested mic '{}' not available: {} — falling back to system default", *requested, parsed.error());
    } else {
      bool listed = false;
      // A failed listing counts as not listed, so the requested microphone is given up for the
      // default one rather than opened unseen.
      if (auto all = host.devices()) {
        for (const auto& d : *all) {
          if (d.can_record && d.name == parsed->name) {
            listed = true;
            break;
          }
        }
      }
      if (listed) {
        brisel_core::log::info(kTarget, "✅ Using requested microphone: '{}'", parsed->name);
        return std::make_shared<AudioDevice>(std::move(*parsed));
      }
      brisel_core::log::warn(kTarget, "⚠️ Requested mic '{}' not enumerated — falling back to system default", *requested);
    }
  }
  // The default input when it is a microphone; the monitor of an output is never recorded as
  // the user's voice (the other side would be recorded twice).
  auto fallback = devices::discovery::default_microphone(host);
  std::string error;
  if (!fallback) {
    error = fallback.error();
  } else if (!*fallback) {
    error = "No default input device found";
  }
  if (!error.empty()) {
    brisel_core::log::warn(kTarget, "❌ No microphone available: {} — recording system audio only", error);
    emit_quietly(app, "mic-unavailable", nlohmann::json::object());
    return nullptr;
  }
  const std::string name = (**fallback).name;
  brisel_core::log::info(kTarget, "✅ Using default microphone: '{}'", name);
  // Sent when a named microphone was asked for and another one taken. With no request the default
  // is what was wanted, and nothing has switched.
  if (requested) emit_quietly(app, "mic-device-switched", nlohmann::json{{"device_name", name}});
  return std::make_shared<AudioDevice>(AudioDevice{name, DeviceType::Input});
}

// Unlike a microphone, a requested output is not looked up in the host's list: a name that parses
// is taken as it is. Null means that no output was found, and the start goes on without system
// audio.
Device resolve_system_or_default(ah::AudioHost& host, const std::optional<std::string>& requested) {
  if (requested) {
    if (auto parsed = AudioDevice::from_name(*requested)) {
      brisel_core::log::info(kTarget, "✅ Using requested system audio: '{}'", parsed->name);
      return std::make_shared<AudioDevice>(std::move(*parsed));
    } else {
      brisel_core::log::warn(kTarget, "⚠️ Requested system audio '{}' not available: {} — falling back to system default", *requested,
                             parsed.error());
    }
  }
  auto fallback = host.default_output_device();
  std::string error;
  if (!fallback) {
    error = fallback.error();
  } else if (!*fallback) {
    error = "No default output device found";
  }
  if (!error.empty()) {
    brisel_core::log::warn(kTarget, "⚠️ No system audio available: {} — recording will continue with microphone only", error);
    return nullptr;
  }
  brisel_core::log::info(kTarget, "✅ Using default system audio: '{}'", (**fallback).name);
  return std::make_shared<AudioDevice>(AudioDevice{(**fallback).name, DeviceType::Output});
}

std::expected<void, std::string> prepare_audio_for_recording(shell::AppHandle& app, ah::AudioHost& host, const StartSeams& seams,
                                                             const Device& system_audio) {
  std::optional<std::string> output;
  // The wake needs some output even when system audio is not recorded, so the default one stands
  // in. With neither, the wake is skipped and the access check still runs.
  if (system_audio) {
    output = system_audio->name;
  } else if (auto fallback = host.default_output_device(); fallback && *fallback) {
    output = (**fallback).name;
  }
  if (output) {
    if (auto woken = recording_manager::wake_audio_connection(app.runtime(), host, *output, seams.wake_silence); !woken) {
      brisel_core::log::warn(kTarget, "[AUDIO_WAKE] Wake failed: {} — proceeding anyway", woken.error());
    }
  }
  // The one step here that can fail the start. A failed wake is just logged.
  if (auto verified = devices::discovery::verify_microphone_access(app.runtime(), host, seams.access_check); !verified) {
    brisel_core::log::error(kTarget, "Microphone access verification failed: {}", verified.error());
    return std::unexpected("Microphone access required: " + verified.error());
  }
  return {};
}

// A speech runtime failure returns a fixed code and puts its readable text in the event. Any other
// failure returns its cause as text, for example "Failed to start recording: " followed by the
// cause, and sends no event from here.
std::string map_recording_start_error(shell::AppHandle& app, const recording_manager::RecordingStartError& error) {
  tray::desktop::update_tray_menu(app);
  if (error.kind != StartErrorKind::SpeechRuntime) return "Failed to start recording: " + error.cause;
  brisel_core::log::error(kTarget, "Failed to initialize speech recognition: {}", error.cause);
  const nlohmann::json payload = {{"actionable", true},
                                  {"error", "Failed to initialize speech recognition: " + error.cause},
                                  {"phase", "startup"},
                                  {"userMessage", "Speech recognition could not initialize. Restart Brisel. If the problem continues, repair or reinstall the app."}};
  if (auto emitted = try_emit(app, "transcription-error", payload); !emitted) {
    brisel_core::log::error(kTarget, "Failed to emit transcription runtime startup error: {}", emitted.error());
  }
  return "TRANSCRIPTION_RUNTIME_INITIALIZATION_FAILED";
}

// Compares the state object itself, so work begun for one recording sees false once another has
// taken the slot, even though a recording is running. It locks the manager's slot, so a caller
// must not hold that mutex.
bool session_live(RecordingArea& area, const std::shared_ptr<recording_state::RecordingState>& state) {
  if (!area.running->recording.load() || area.running->stopping.load()) return false;
  std::lock_guard lock(area.manager.mutex);
  return area.manager.manager && area.manager.manager->recording_state() == state;
}

bool session_live(shell::AppHandle& app, const std::shared_ptr<recording_state::RecordingState>& state) { return session_live(recording_area(app), state); }

void record_transcript_update(shell::AppHandle& app, const nlohmann::json& payload) {
  auto& area = recording_area(app);
  // The one reader of the record: a payload it refuses is not a transcript line.
  auto update = transcription::worker::transcript_update_from_json(payload);
  if (!update) {
    brisel_core::log::warn(kTarget, "Ignored a transcript update that could not be read: {}", update.error());
    return;
  }
  recording_saver::LiveTranscriptSegment line;
  // Built from the sequence number, so number 7 becomes "seg_7" and a later update with the same
  // number carries the same id.
  line.id = "seg_" + std::to_string(update->sequence_id);
  line.text = std::move(update->text);
  line.audio_start_time = update->audio_start_time;
  line.audio_end_time = update->audio_end_time;
  line.duration = update->duration;
  line.display_time = std::move(update->timestamp);
  line.confidence = update->confidence;
  line.sequence_id = update->sequence_id;
  // The saver is taken out under the lock and written to after it: a file write must not keep
  // pause, resume and the live queries waiting.
  std::shared_ptr<recording_saver::RecordingSaver> saver;
  {
    std::lock_guard lock(area.manager.mutex);
    // The shared_ptr keeps the saver alive after the lock is released, even if the manager is
    // taken out of its slot before the line is written.
    if (area.manager.manager) saver = area.manager.manager->shared_saver();
  }
  if (saver) {
    saver->add_transcript_segment(std::move(line));
    return;
  }
  // While a stop is under way the manager may already be out of its slot although the worker still
  // delivers its last lines; they are collected in the tail. With no manager and no stop under
  // way, the line belongs to no recording and is dropped.
  if (area.running->stopping.load()) {
    std::lock_guard lock(area.tail.mutex);
    area.tail.segments.push_back(std::move(line));
  }
}

std::string classify_device_type(std::string_view name) {
  const std::string lower = brisel_core::text::ascii_lower(name);
  // Any of these words anywhere in the name is enough. "bt " keeps its space so that "BT Speaker"
  // matches and "Subtle Mic" does not. The name is lowered first, so new words must be added in
  // lower case.
  for (const char* word : {"bluetooth", "airpods", "beats", "headphones", "bt ", "wireless"}) {
    if (lower.find(word) != std::string::npos) return "Bluetooth";
  }
  return "Wired";
}

// Runs on every way out of the start, which spares each failing return its own event. Once
// disarmed it sends nothing.
StartFailureNotifier::~StartFailureNotifier() {
  if (app_) emit_quietly(*app_, "recording-start-failed", nlohmann::json{{"message", "Recording failed to start"}});
}

}  // namespace app_lib::audio::recording_commands
