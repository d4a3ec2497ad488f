// The kind of an input device, as the capture and the pipeline report it in their logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/audio_host.h"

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

// The kind of the input device of that name: from how the sound server says it is attached
// (USB and built-in: Wired; Bluetooth), else from words in its name, else from the latency of a
// buffer of `buffer_size` samples at `sample_rate` Hz; Unknown when none of them decides. Never
// fails: a host that cannot be asked only skips the first test.
InputDeviceKind detect(std::string_view name, std::uint32_t buffer_size, std::uint32_t sample_rate,
                       platform::audio_host::AudioHost* host);
// The same with the process-wide host.
InputDeviceKind detect(std::string_view name, std::uint32_t buffer_size, std::uint32_t sample_rate);

}  // namespace app_lib::audio::device_detection
