// The kind of an input device, as the capture and the pipeline report it in their logs.
#pragma once

#include <chrono>
#include <string_view>
#include <utility>

namespace app_lib::audio::device_detection {

enum class InputDeviceKind { Wired, Bluetooth, Unknown };

// "Wired", "Bluetooth", "Unknown".
constexpr std::string_view input_device_kind_name(InputDeviceKind kind) {
  switch (kind) {
    case InputDeviceKind::Wired: return "Wired";
    case InputDeviceKind::Bluetooth: return "Bluetooth";
    case InputDeviceKind::Unknown: return "Unknown";
  }
  return "Unknown";
}

// The kind's pair of buffer timings; only written in log lines.
constexpr std::pair<std::chrono::milliseconds, std::chrono::milliseconds> buffer_timings(InputDeviceKind kind) {
  using std::chrono::milliseconds;
  switch (kind) {
    case InputDeviceKind::Wired: return {milliseconds(20), milliseconds(50)};
    case InputDeviceKind::Bluetooth: return {milliseconds(80), milliseconds(200)};
    case InputDeviceKind::Unknown: return {milliseconds(80), milliseconds(180)};
  }
  return {milliseconds(80), milliseconds(180)};
}

}  // namespace app_lib::audio::device_detection
