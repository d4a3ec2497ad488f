// How a device is named between the pages, the stored preferences and the back end: its name, a
// blank and "(input)" or "(output)". The device record, its JSON form, and the lookup of the
// host's device and default configuration for a record.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/audio_host.h"

namespace app_lib::audio::devices::configuration {

// Which side of a device is meant: one that records, or one that plays.
enum class DeviceType { Input, Output };

// "Input", "Output".
std::string_view device_type_name(DeviceType type);

struct AudioDevice {
  std::string name;  // as the host lists it, without the kind marker
  DeviceType device_type = DeviceType::Input;

  // "Name (input)" or "Name (output)", any letter case of the marker, trailing markers removed,
  // the rest trimmed. Fails with "Device name cannot be empty" or "Device type (input/output) not
  // specified in the name".
  static std::expected<AudioDevice, std::string> from_name(std::string_view text);

  // {"name":...,"device_type":"Input"|"Output"}
  nlohmann::json to_json() const;

  bool operator==(const AudioDevice&) const = default;
};

// The host's device of that kind and exact name (the first when several share it) and its default
// configuration. Fails with the host's listing error, "Device not found: {}", "Failed to get
// output config: {}" or "Failed to get default input config: {}".
std::expected<std::pair<platform::audio_host::DeviceInfo, platform::audio_host::StreamConfig>, std::string> get_device_and_config(
    platform::audio_host::AudioHost& host, const AudioDevice& device);

}  // namespace app_lib::audio::devices::configuration
