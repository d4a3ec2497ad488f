/*
 * Maps between a device's text form, a name followed by "(input)" or "(output)", and the audio
 * host's devices. Parsing yields a name and a direction, and the lookup needs both to match a host
 * device before it returns that device with its default configuration for the direction. Failures
 * come back as message strings.
 */
#include "audio/devices/configuration.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "text/unicode.h"

namespace app_lib::audio::devices::configuration {

namespace ah = platform::audio_host;

std::string_view device_type_name(DeviceType type) { return type == DeviceType::Input ? "Input" : "Output"; }

namespace {

// The size check must come first: for a shorter text the subtraction would wrap around and substr
// would throw.
bool ends_with_marker(std::string_view text, std::string_view marker) {
  return text.size() >= marker.size() && brisel_core::text::equals_ignoring_ascii_case(text.substr(text.size() - marker.size()), marker);
}

}  // namespace

std::expected<AudioDevice, std::string> AudioDevice::from_name(std::string_view text) {
  if (brisel_core::text::trim_unicode_space(text).empty()) return std::unexpected(std::string("Device name cannot be empty"));
  // The markers are ASCII, so comparing ASCII letters without case is the whole test; the check is
  // made on the untrimmed text, so a blank after the marker fails it.
  std::string_view marker;
  DeviceType type;
  // "Mic (Input)" gives the name "Mic" and type Input.
  if (ends_with_marker(text, "(input)")) {
    marker = "(input)";
    type = DeviceType::Input;
  } else if (ends_with_marker(text, "(output)")) {
    marker = "(output)";
    type = DeviceType::Output;
  } else {
    return std::unexpected(std::string("Device type (input/output) not specified in the name"));
  }
  while (ends_with_marker(text, marker)) text.remove_suffix(marker.size());
  // Only markers directly next to each other are all removed: "Mic (input)(input)" gives "Mic",
  // but "Mic (input) (input)" gives "Mic (input)", as the blank stops the loop.
  return AudioDevice{std::string(brisel_core::text::trim_unicode_space(text)), type};
}

nlohmann::json AudioDevice::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = name;
  out["device_type"] = device_type_name(device_type);
  return out;
}

std::expected<std::pair<ah::DeviceInfo, ah::StreamConfig>, std::string> get_device_and_config(ah::AudioHost& host,
                                                                                             const AudioDevice& device) {
  auto all = host.devices();
  if (!all) return std::unexpected(all.error());
  const bool output = device.device_type == DeviceType::Output;
  for (auto& candidate : *all) {
    // Names must match exactly, including case, and the first match decides: if it lacks a
    // configuration the search ends with an error, without trying another device of that name.
    if ((output ? candidate.can_play : candidate.can_record) && candidate.name == device.name) {
      const auto& config = output ? candidate.default_output : candidate.default_input;
      if (!config) {
        return std::unexpected(output ? "Failed to get output config: the device offers no output configuration"
                                      : "Failed to get default input config: the device offers no input configuration");
      }
      // Copied before the move, because config refers into candidate.
      auto chosen = *config;
      return std::pair{std::move(candidate), chosen};
    }
  }
  return std::unexpected("Device not found: " + device.name);
}

}  // namespace app_lib::audio::devices::configuration
