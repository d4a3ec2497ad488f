/*
 * Sorts an input device into wired, Bluetooth or unknown through a chain of tests, each reached
 * only when the earlier ones decide nothing. The host's bus and form factor come first, then words
 * in the lower-cased name, then the duration of one buffer. The order matters: a device on the
 * "usb" bus is Wired even when its name holds "wireless". Nothing is kept between calls.
 */
#include "audio/devices/device_detection.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "log/log.h"
#include "text/unicode.h"

namespace app_lib::audio::device_detection {

namespace ah = platform::audio_host;

namespace {

constexpr auto kTarget = "app_lib::audio::device_detection";


// Tried in this order, each group's patterns in order; the first found anywhere decides.
constexpr std::string_view kTier1[] = {"airpods"};
constexpr std::string_view kTier2[] = {"bluetooth", "wh-1000xm", "quietcomfort", "freebuds", "galaxy buds",
                                       "surface headphones", "beats", "jabra", "plantronics"};
// The blank keeps "bt" inside a word such as "subtle" from matching, while "BT Headset" is lowered
// to "bt headset" and matches.
constexpr std::string_view kTier3[] = {"bt ", " bt", "wireless"};
// Searched after the Bluetooth words, so a name with both "wireless" and "monitor" counts as
// Bluetooth.
constexpr std::string_view kVirtual[] = {"blackhole", "vb-audio", "virtual", "loopback", "monitor"};

// The sound server's word for how the device is attached, as a transport: the kind and its line.
std::optional<InputDeviceKind> from_transport(const ah::DeviceInfo& device) {
  const std::string& bus = device.bus;
  if (bus == "usb") {
    brisel_core::log::info(kTarget, "✅ macOS Core Audio: USB detected for '{}'", device.name);
    return InputDeviceKind::Wired;
  }
  if (bus == "bluetooth") {
    brisel_core::log::info(kTarget, "✅ macOS Core Audio: Bluetooth detected for '{}'", device.name);
    return InputDeviceKind::Bluetooth;
  }
  // An internal form factor is enough whatever the bus says, except for "usb" and "bluetooth",
  // which have already returned above.
  if (bus == "pci" || bus == "platform" || bus == "isa" || device.form_factor == "internal") {
    brisel_core::log::info(kTarget, "✅ macOS Core Audio: Built-in detected for '{}'", device.name);
    return InputDeviceKind::Wired;
  }
  // An unknown bus is logged and left undecided, so the caller goes on to the name; an empty one
  // is passed over without a line.
  if (!bus.empty()) brisel_core::log::debug(kTarget, "macOS Core Audio: Unknown transport type for '{}': {}", device.name, bus);
  return std::nullopt;
}

}  // namespace

InputDeviceKind detect(std::string_view name, std::uint32_t buffer_size, std::uint32_t sample_rate, ah::AudioHost* host) {
  brisel_core::log::info(kTarget, "🔍 Detecting device type for: '{}'", name);

  if (host) {
    if (auto all = host->devices()) {
      for (const auto& device : *all) {
        if (device.name != name) continue;
        if (auto kind = from_transport(device)) return *kind;
        // Only the first device with this exact name is asked; when its bus decides nothing, a
        // later namesake is not tried.
        break;
      }
    }
  }

  const std::string lowered = brisel_core::text::ascii_lower(name);
  const auto found = [&](std::span<const std::string_view> group) -> std::optional<std::string_view> {
    for (auto pattern : group) {
      if (lowered.find(pattern) != std::string::npos) return pattern;
    }
    return std::nullopt;
  };
  if (auto pattern = found(kTier1)) {
    brisel_core::log::info(kTarget, "🎧 Tier 1 Bluetooth pattern matched: '{}' (pattern: '{}')", name, *pattern);
    return InputDeviceKind::Bluetooth;
  }
  if (auto pattern = found(kTier2)) {
    brisel_core::log::info(kTarget, "🎧 Tier 2 Bluetooth pattern matched: '{}' (pattern: '{}')", name, *pattern);
    return InputDeviceKind::Bluetooth;
  }
  if (auto pattern = found(kTier3)) {
    brisel_core::log::warn(kTarget, "⚠️ Tier 3 Bluetooth pattern matched: '{}' (pattern: '{}') - lower confidence", name, *pattern);
    return InputDeviceKind::Bluetooth;
  }
  if (auto pattern = found(kVirtual)) {
    brisel_core::log::info(kTarget, "🔌 Virtual audio device detected: '{}' (pattern: '{}') - treating as Wired", name, *pattern);
    return InputDeviceKind::Wired;
  }

  // Both values must be known, which also rules out a division by zero. At 48000 Hz, 4800 samples
  // last 100 ms and give Bluetooth, 480 last 10 ms and give Wired, and 1440 last 30 ms, which
  // falls in the undecided band from 20 to 50 ms and ends as Unknown.
  if (buffer_size != 0 && sample_rate != 0) {
    const double latency_ms = static_cast<double>(buffer_size) / static_cast<double>(sample_rate) * 1000.0;
    if (latency_ms > 50.0) {
      brisel_core::log::warn(kTarget, "⚠️ High buffer latency detected: {:.2f}ms (buffer_size={}, sample_rate={})", latency_ms, buffer_size,
                             sample_rate);
      brisel_core::log::warn(kTarget, "   Treating as Bluetooth device (buffer size heuristic)");
      return InputDeviceKind::Bluetooth;
    }
    if (latency_ms < 20.0) {
      brisel_core::log::debug(kTarget, "✓ Low buffer latency: {:.2f}ms - likely wired device", latency_ms);
      return InputDeviceKind::Wired;
    }
    brisel_core::log::debug(kTarget, "⚠️ Ambiguous buffer latency: {:.2f}ms - cannot determine device type from buffer size", latency_ms);
  }
  brisel_core::log::warn(kTarget, "⚠️ Could not determine device type for '{}', using conservative (Bluetooth-like) settings", name);
  return InputDeviceKind::Unknown;
}

InputDeviceKind detect(std::string_view name, std::uint32_t buffer_size, std::uint32_t sample_rate) {
  // The local handle keeps the host alive for the whole call, as the other overload takes a plain
  // pointer.
  auto host = ah::default_host();
  return detect(name, buffer_size, sample_rate, host.get());
}

}  // namespace app_lib::audio::device_detection
