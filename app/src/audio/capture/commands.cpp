/*
 * Puts the audio capture commands into the IPC table: three small handlers defined here pass their
 * calls to device discovery and the level monitor, and the capture modules add their own commands
 * to the same table.
 */
#include "audio/capture/commands.h"

#include <nlohmann/json.hpp>

#include "audio/capture/call_audio_permission.h"
#include "audio/capture/system.h"
#include "audio/devices/discovery.h"
#include "audio/capture/permissions.h"
#include "audio/capture/playback_monitor.h"
#include "audio/capture/simple_level_monitor.h"
#include "audio/capture/system_audio_commands.h"
#include "ipc/command_kit.h"

namespace app_lib::audio {

namespace {

namespace ah = platform::audio_host;

std::expected<nlohmann::json, std::string> get_audio_devices() {
  auto list = devices::discovery::list_audio_devices(*ah::default_host());
  // The host's reason is kept after the prefix, so a cause of "no server" reaches the caller as
  // "Failed to list audio devices: no server".
  if (!list) return std::unexpected("Failed to list audio devices: " + list.error());
  // Made an array from the start: a default json value is null, so with no devices the answer
  // would be null instead of [].
  nlohmann::json out = nlohmann::json::array();
  for (const auto& device : *list) out.push_back(device.to_json());
  return out;
}

bool trigger_microphone_permission() { return devices::discovery::trigger_audio_permission(*ah::default_host()); }

bool is_audio_level_monitoring(shell::AppHandle& app) { return simple_level_monitor::is_monitoring(app); }

}  // namespace

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("get_audio_devices", Mode::Async, Area::Shell, get_audio_devices));
  table.add(ipc::command("trigger_microphone_permission", Mode::Async, Area::Shell, trigger_microphone_permission));
  table.add(ipc::command("is_audio_level_monitoring", Mode::Async, Area::Shell, is_audio_level_monitoring));
  // The namespace qualifier is needed here and below, since a bare register_commands would name
  // this function itself.
  permissions::register_commands(table);
  call_audio_permission::register_commands(table);
  playback_monitor::register_commands(table);
  system_audio_commands::register_commands(table);
  simple_level_monitor::register_commands(table);
  capture::system::register_commands(table);
}

}  // namespace app_lib::audio
