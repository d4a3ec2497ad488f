// The device list the pickers and the device monitor use, and the two short microphone tests:
// the prompt that makes the system ask for microphone access, and the check at recording start
// that audio really arrives. No function here leaves a stream open.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "audio/devices/configuration.h"
#include "platform/audio_host.h"
#include "shell/runtime.h"

namespace app_lib::audio::devices::discovery {

// Every recordable device as an input, then every device that plays and whose lower-cased name
// does not hold "speakers" as an output, in the host's order. Fails when the listing fails.
std::expected<std::vector<configuration::AudioDevice>, std::string> configure_platform_audio(platform::audio_host::AudioHost& host);

// The platform list, with the devices it left out (by name, whatever their kind) appended as
// outputs: so outputs named like speakers come last. Fails when the first listing fails.
std::expected<std::vector<configuration::AudioDevice>, std::string> list_audio_devices(platform::audio_host::AudioHost& host);

// The microphone to record from when none is named: the default input when it is a microphone,
// else the first microphone the server lists. The monitor of an output (what the computer plays)
// is never taken, nor a device named `except` (one that has just gone away). Nothing when there is
// no microphone; fails with the server's text when it cannot be asked.
std::expected<std::optional<platform::audio_host::DeviceInfo>, std::string> default_microphone(platform::audio_host::AudioHost& host,
                                                                                               std::string_view except = {});

// Opens a float stream on the default input, plays it for `hold` and closes it: true when that
// worked. Never fails; each refusal is logged.
bool trigger_audio_permission(platform::audio_host::AudioHost& host, std::chrono::milliseconds hold = std::chrono::milliseconds(500));

// How long the access check waits for the microphone's first buffer: `polls` looks, `interval`
// apart, the first at once.
struct AccessCheckTiming {
  int polls = 50;
  std::chrono::milliseconds interval{100};
};

// The check itself, blocking: succeeds without a microphone (nothing to test), or once the
// default microphone (default_microphone) delivered a buffer within the wait; fails with "Failed to get microphone config:
// {}", "Cannot access microphone: {}", "Cannot start microphone: {}" or the permission message.
std::expected<void, std::string> verify_microphone_access_blocking(platform::audio_host::AudioHost& host, AccessCheckTiming timing = {});

// The check run on the blocking pool, for callers on the run time; a failed job answers
// "Microphone verification task failed: {}".
std::expected<void, std::string> verify_microphone_access(shell::Runtime& runtime, platform::audio_host::AudioHost& host,
                                                          AccessCheckTiming timing = {});

}  // namespace app_lib::audio::devices::discovery
