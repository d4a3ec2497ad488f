/*
 * Lets the page watch for the computer playing sound and ask which devices can play it. One
 * detector at a time lives in the managed slot: start fills the slot, stop empties it, and status
 * looks whether it is filled. The slot's lock guards that pointer, while the detector's events go
 * to the page through the application handle without touching the slot.
 */
#include "audio/capture/system_audio_commands.h"

#include <nlohmann/json.hpp>

#include "audio/capture/system.h"
#include "audio/capture/system_detector.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "text/quoted.h"

namespace app_lib::audio::system_audio_commands {

namespace {

namespace ah = platform::audio_host;
using system_detector::SystemAudioDetectorSlot;

constexpr auto kTarget = "app_lib::audio::system_audio_commands";

std::expected<std::vector<std::string>, std::string> list_system_audio_devices_command() {
  auto names = capture::system::SystemAudioCapture::list_system_devices(*ah::default_host());
  if (!names) return std::unexpected("Failed to list system audio devices: " + names.error());
  return *names;
}

// True when the device listing succeeds, even if the list is empty; nothing is captured to find
// out.
bool check_system_audio_permissions_command() { return ah::default_host()->devices().has_value(); }

// The callback keeps a reference to the application handle, so the handle must outlive every
// detector started with it. A stop event carries null, a start event the list of application
// names, which may be empty.
system_detector::EventCallback emitting_events(shell::AppHandle& app) {
  return [&app](const system_detector::SystemAudioEvent& event) {
    if (event.kind == system_detector::SystemAudioEvent::Kind::SystemAudioStopped) {
      app.emit("system-audio-stopped", nullptr);
      brisel_core::log::info(kTarget, "System audio stopped");
      return;
    }
    brisel_core::log::info(kTarget, "System audio started by apps: {}", brisel_core::text::debug_list(event.apps));
    app.emit("system-audio-started", event.apps);
  };
}

std::expected<void, std::string> start_system_audio_monitoring(shell::AppHandle& app, ipc::State<SystemAudioDetectorSlot> slot) {
  // Held from the check to the store, so of two starts at the same time one gets the error instead
  // of both creating a detector.
  std::lock_guard lock(slot->lock);
  if (slot->detector) return std::unexpected(std::string("System audio monitoring is already active"));
  auto detector = std::make_shared<system_detector::SystemAudioDetector>(system_detector::DetectorSeams::for_app(app));
  detector->start(emitting_events(app));
  slot->detector = std::move(detector);
  return {};
}

std::expected<void, std::string> stop_system_audio_monitoring(ipc::State<SystemAudioDetectorSlot> slot) {
  std::shared_ptr<system_detector::SystemAudioDetector> detector;
  {
    // Only the move out of the slot happens under the lock. Stopping can wait for a report or a
    // host callback in progress, and status or a new start need not wait for that. The move leaves
    // the slot null, so a second stop gets the error below.
    std::lock_guard lock(slot->lock);
    detector = std::move(slot->detector);
  }
  if (!detector) return std::unexpected(std::string("System audio monitoring is not active"));
  detector->stop();
  return {};
}

bool get_system_audio_monitoring_status(ipc::State<SystemAudioDetectorSlot> slot) {
  std::lock_guard lock(slot->lock);
  return slot->detector != nullptr;
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("check_system_audio_permissions_command", Mode::Async, Area::Audio, check_system_audio_permissions_command));
  table.add(ipc::command("list_system_audio_devices_command", Mode::Async, Area::Audio, list_system_audio_devices_command));
  table.add(ipc::command("start_system_audio_monitoring", Mode::Async, Area::Audio, start_system_audio_monitoring));
  table.add(ipc::command("stop_system_audio_monitoring", Mode::Async, Area::Audio, stop_system_audio_monitoring));
  table.add(ipc::command("get_system_audio_monitoring_status", Mode::Async, Area::Audio, get_system_audio_monitoring_status));
}

}  // namespace app_lib::audio::system_audio_commands
