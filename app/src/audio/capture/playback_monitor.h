// The default output device as the pages show it: its name, whether it reads as Bluetooth, its
// kind and its rate.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/audio_host.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::audio::playback_monitor {

// The default output as the pages show it.
struct AudioOutputInfo {
  std::string device_name;
  bool is_bluetooth = false;
  std::optional<std::uint32_t> sample_rate;
  std::string device_type;  // "Speaker", "Headphones" or "Unknown"

  nlohmann::json to_json() const;
};

// The record for an output of that name and rate (the keyword tests on the lower-cased name).
AudioOutputInfo describe_output(std::string device_name, std::optional<std::uint32_t> sample_rate);

// "Failed to get audio output info: No default output device found" without a default output.
std::expected<AudioOutputInfo, std::string> get_active_audio_output(platform::audio_host::AudioHost& host);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::audio::playback_monitor
