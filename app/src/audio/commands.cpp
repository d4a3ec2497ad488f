/*
 * Exposes the audio functions as named commands: register_commands enters them in the table, and
 * each one is a thin adapter that passes the default audio host, the app handle or managed state
 * to the module doing the work. Results go back as plain values, JSON or an error text. Two
 * features keep running after their command returns: system-audio detection, whose detector lives
 * in a slot guarded by a lock, and level monitoring, which uses one process-wide monitor. What the
 * detector notices reaches the interface as emitted events, not as command results.
 */
#include "audio/commands.h"

#include <nlohmann/json.hpp>

#include "audio/capture/system.h"
#include "audio/devices/discovery.h"
#include "audio/permissions.h"
#include "audio/simple_level_monitor.h"
#include "audio/system_detector.h"
#include "ipc/command_kit.h"
#include "log/log.h"
#include "state.h"

namespace app_lib::audio {

namespace {

namespace ah = platform::audio_host;
using ipc::Area;
using ipc::Mode;
using system_detector::SystemAudioDetectorSlot;

constexpr auto kAppTarget = "app_lib";
constexpr auto kDetectorTarget = "app_lib::audio::system_audio_commands";

// --- devices and permissions ---

std::expected<nlohmann::json, std::string> get_audio_devices() {
  // A failed listing becomes an error with a prefix, while a listing without devices is a success
  // and gives an empty JSON array.
  auto list = devices::discovery::list_audio_devices(*ah::default_host());
  if (!list) return std::unexpected("Failed to list audio devices: " + list.error());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& device : *list) out.push_back(device.to_json());
  return out;
}

bool trigger_microphone_permission() { return devices::discovery::trigger_audio_permission(*ah::default_host()); }

bool trigger_system_audio_permission_command() { return permissions::trigger_system_audio_permission(*ah::default_host()); }

std::expected<void, std::string> request_screen_recording_permission_command() {
  return permissions::request_screen_recording_permission();
}

bool check_screen_recording_permission_command() { return permissions::check_screen_recording_permission(); }

// The answer is whether the device listing succeeds; what it contains is not looked at.
bool check_system_audio_permissions_command() { return ah::default_host()->devices().has_value(); }

nlohmann::json api_get_call_audio_permission(ipc::State<state::AppState> state) {
  // The first field is always true here; only the second is looked up, through the state's pool.
  // The request command below returns whatever object the request itself produces.
  return call_audio_permission::CallAudioPermission{true, call_audio_permission::current(*state->pool())}.to_json();
}

nlohmann::json api_request_call_audio_permission(ipc::State<state::AppState> state) {
  return call_audio_permission::request(*state->pool(), *ah::default_host()).to_json();
}

// --- output devices ---

std::expected<nlohmann::json, std::string> get_active_audio_output() {
  auto info = playback_monitor::get_active_audio_output(*ah::default_host());
  // The error text is passed on as it is, without the prefix that the device listings add.
  if (!info) return std::unexpected(info.error());
  return info->to_json();
}

std::expected<std::vector<std::string>, std::string> list_system_audio_devices_command() {
  auto names = capture::system::SystemAudioCapture::list_system_devices(*ah::default_host());
  if (!names) return std::unexpected("Failed to list system audio devices: " + names.error());
  return *names;
}

std::expected<std::string, std::string> start_system_audio_capture_command(shell::AppHandle& app) {
  return capture::system::start_system_audio_capture_command(app.runtime(), *ah::default_host());
}

// --- system-audio detection ---

system_detector::EventCallback emitting_events(shell::AppHandle& app) {
  return [&app](const system_detector::SystemAudioEvent& event) {
    // Only the stop kind is singled out; an event of another kind is treated as a start and
    // carries its list of apps.
    if (event.kind == system_detector::SystemAudioEvent::Kind::SystemAudioStopped) {
      app.emit("system-audio-stopped", nullptr);
      brisel_core::log::info(kDetectorTarget, "System audio stopped");
      return;
    }
    std::string names = "[";
    // The separator goes before every name but the first, and the closing bracket sits in the log
    // format: apps A and B are logged as ["A", "B"]. The emitted event carries the list itself,
    // not this text.
    for (std::size_t i = 0; i < event.apps.size(); ++i) names += (i ? ", \"" : "\"") + event.apps[i] + "\"";
    brisel_core::log::info(kDetectorTarget, "System audio started by apps: {}]", names);
    app.emit("system-audio-started", event.apps);
  };
}

std::expected<void, std::string> start_system_audio_monitoring(shell::AppHandle& app, ipc::State<SystemAudioDetectorSlot> slot) {
  // Held from the check to the store, so that two starts at the same time cannot both find the
  // slot empty and leave two detectors running. Code called from start must therefore not take
  // this lock.
  std::lock_guard lock(slot->lock);
  if (slot->detector) return std::unexpected(std::string("System audio monitoring is already active"));
  auto detector = std::make_shared<system_detector::SystemAudioDetector>(system_detector::DetectorSeams::for_app(app));
  detector->start(emitting_events(app));
  // Stored only after start has returned: if start throws, the slot stays empty and a later
  // attempt is not refused as already active.
  slot->detector = std::move(detector);
  return {};
}

// Takes the detector out of the slot under the lock and stops it after the lock is released, so a
// slow stop does not hold up status queries or a new start. The move leaves the slot empty, so of
// two stops at the same time one gets the detector and the other the "not active" error. A new
// start can succeed while the old detector is still stopping.
std::expected<void, std::string> stop_system_audio_monitoring(ipc::State<SystemAudioDetectorSlot> slot) {
  // Declared outside the inner block so that, if this is the last reference, the detector is also
  // destroyed without the lock held.
  std::shared_ptr<system_detector::SystemAudioDetector> detector;
  {
    std::lock_guard lock(slot->lock);
    detector = std::move(slot->detector);
  }
  if (!detector) return std::unexpected(std::string("System audio monitoring is not active"));
  detector->stop();
  return {};
}

// Tells whether the slot holds a detector. It turns false as soon as a stop has taken the detector
// out, which is before that detector has finished stopping.
bool get_system_audio_monitoring_status(ipc::State<SystemAudioDetectorSlot> slot) {
  std::lock_guard lock(slot->lock);
  return slot->detector != nullptr;
}

// --- level display ---

void start_audio_level_monitoring(shell::AppHandle& app, std::vector<std::string> device_names) {
  // The text for the log is put together first, because the list is moved into the monitor below
  // and must not be read after that.
  std::string names = "[";
  for (std::size_t i = 0; i < device_names.size(); ++i) names += (i ? ", \"" : "\"") + device_names[i] + "\"";
  brisel_core::log::info(kAppTarget, "Starting audio level monitoring for devices: {}]", names);
  simple_level_monitor::process_monitor().start(std::move(device_names), simple_level_monitor::LevelSeams::for_app(app));
}

void stop_audio_level_monitoring() {
  brisel_core::log::info(kAppTarget, "Stopping audio level monitoring");
  // Start and stop reach the same monitor through process_monitor, so no handle has to be kept
  // between the two commands.
  simple_level_monitor::process_monitor().stop();
}

// Reads a process-wide flag instead of asking the monitor object, and takes no lock here.
bool is_audio_level_monitoring() { return simple_level_monitor::IS_MONITORING.load(); }

}  // namespace

// The strings are the names that callers use, so renaming a C++ function leaves the interface
// unchanged, while changing a string breaks its callers.
void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("get_audio_devices", Mode::Async, Area::Shell, get_audio_devices));
  table.add(ipc::command("trigger_microphone_permission", Mode::Async, Area::Shell, trigger_microphone_permission));
  table.add(ipc::command("is_audio_level_monitoring", Mode::Async, Area::Shell, is_audio_level_monitoring));
  table.add(ipc::command("trigger_system_audio_permission_command", Mode::Async, Area::Audio, trigger_system_audio_permission_command));
  table.add(ipc::command("request_screen_recording_permission_command", Mode::Async, Area::Audio,
                         request_screen_recording_permission_command));
  table.add(ipc::command("check_screen_recording_permission_command", Mode::Async, Area::Audio, check_screen_recording_permission_command));
  table.add(ipc::command("check_system_audio_permissions_command", Mode::Async, Area::Audio, check_system_audio_permissions_command));
  table.add(ipc::command("api_get_call_audio_permission", Mode::Async, Area::Audio, api_get_call_audio_permission));
  table.add(ipc::command("api_request_call_audio_permission", Mode::Async, Area::Audio, api_request_call_audio_permission));
  table.add(ipc::command("get_active_audio_output", Mode::Async, Area::Audio, get_active_audio_output));
  table.add(ipc::command("list_system_audio_devices_command", Mode::Async, Area::Audio, list_system_audio_devices_command));
  table.add(ipc::command("start_system_audio_capture_command", Mode::Async, Area::Audio, start_system_audio_capture_command));
  table.add(ipc::command("start_system_audio_monitoring", Mode::Async, Area::Audio, start_system_audio_monitoring));
  table.add(ipc::command("stop_system_audio_monitoring", Mode::Async, Area::Audio, stop_system_audio_monitoring));
  table.add(ipc::command("get_system_audio_monitoring_status", Mode::Async, Area::Audio, get_system_audio_monitoring_status));
  // The one command here with a parameter besides the app handle or state, and so the one that
  // also passes an argument name.
  table.add(ipc::command("start_audio_level_monitoring", Mode::Async, Area::Audio, start_audio_level_monitoring, "deviceNames"));
  table.add(ipc::command("stop_audio_level_monitoring", Mode::Async, Area::Audio, stop_audio_level_monitoring));
}

}  // namespace app_lib::audio
