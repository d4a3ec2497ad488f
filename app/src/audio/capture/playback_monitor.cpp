/*
 * Reads the host's default output device and describes it for the pages. The command asks the
 * process's default host, get_active_audio_output() takes the name and rate from its answer, and
 * describe_output() derives the rest from the name alone by keyword. Nothing is kept between
 * calls, so each one reflects the default output at that moment.
 */
#include "audio/capture/playback_monitor.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "text/unicode.h"

namespace app_lib::audio::playback_monitor {

namespace {
constexpr auto kTarget = "app_lib::audio::playback_monitor";

// Plain substring test, so a word also matches inside a longer one. `text` must already be
// lower-cased, as the words are.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}
}  // namespace

nlohmann::json AudioOutputInfo::to_json() const {
  return {{"device_name", device_name},
          {"is_bluetooth", is_bluetooth},
          {"sample_rate", sample_rate ? nlohmann::json(*sample_rate) : nlohmann::json(nullptr)},
          {"device_type", device_type}};
}

AudioOutputInfo describe_output(std::string device_name, std::optional<std::uint32_t> sample_rate) {
  // Lower-cased before `device_name` is moved into the record below.
  const std::string name = brisel_core::text::ascii_lower(device_name);
  AudioOutputInfo info;
  info.device_name = std::move(device_name);
  info.sample_rate = sample_rate;
  info.is_bluetooth = contains_any(name, {"airpods", "bluetooth", "wireless", "wh-", "beats", "bose", "jabra", "jbl", "anker"});
  // The first match wins: "JBL Speaker Headphones" gives "Speaker". "AirPods Pro" has neither
  // "speaker" nor "display" and gives "Headphones" through "airpod".
  info.device_type = contains_any(name, {"speaker", "display"})               ? "Speaker"
                     : contains_any(name, {"headphone", "airpod", "earbud"}) ? "Headphones"
                                                                              : "Unknown";
  return info;
}

std::expected<AudioOutputInfo, std::string> get_active_audio_output(platform::audio_host::AudioHost& host) {
  auto output = host.default_output_device();
  // A failed query and an absent device end in the same message.
  if (!output || !*output) return std::unexpected(std::string("Failed to get audio output info: No default output device found"));
  const auto& device = **output;
  std::optional<std::uint32_t> rate;
  // Without a default output format the rate stays empty, which to_json() writes as null.
  if (device.default_output) rate = device.default_output->sample_rate;
  auto info = describe_output(device.name.empty() ? "Unknown" : device.name, rate);
  brisel_core::log::debug(kTarget, "Active output device: {} (Bluetooth: {}, Type: {}, Rate: {} Hz)", info.device_name, info.is_bluetooth,
                          info.device_type, rate ? "Some(" + std::to_string(*rate) + ")" : std::string("None"));
  return info;
}

namespace {

std::expected<nlohmann::json, std::string> get_active_audio_output_command() {
  auto info = get_active_audio_output(*platform::audio_host::default_host());
  if (!info) return std::unexpected(info.error());
  return info->to_json();
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("get_active_audio_output", ipc::Mode::Async, ipc::Area::Audio, get_active_audio_output_command));
}

}  // namespace app_lib::audio::playback_monitor
