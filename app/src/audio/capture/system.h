// A stand-alone reader of the computer's own audio that hands out raw samples in lists, and the
// names of the devices that play audio. Used by the capture test command.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_host.h"
#include "shell/channel.h"
#include "shell/runtime.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::audio::capture::system {

struct ReaderControl;

// A running reader. Dropping it stops the reader; the list channel then ends after what was sent.
class SystemAudioStream {
 public:
  SystemAudioStream(std::shared_ptr<ReaderControl> control, shell::Receiver<std::vector<float>> samples, std::uint32_t sample_rate);
  SystemAudioStream(SystemAudioStream&&) noexcept = default;
  SystemAudioStream& operator=(SystemAudioStream&&) noexcept = default;
  ~SystemAudioStream();

  // Lists of up to 1024 samples, in order; the last may be shorter.
  shell::Receiver<std::vector<float>>& samples() { return samples_; }
  std::uint32_t sample_rate() const { return sample_rate_; }

 private:
  std::shared_ptr<ReaderControl> control_;
  shell::Receiver<std::vector<float>> samples_;
  std::uint32_t sample_rate_;
};

struct SystemAudioCapture {
  // The names of every device that plays audio, in the host's order; "Failed to enumerate output
  // devices: {}" when the listing fails.
  static std::expected<std::vector<std::string>, std::string> list_system_devices(platform::audio_host::AudioHost& host);

  // Starts capturing everything the default output plays; the capture's own errors unchanged.
  static std::expected<SystemAudioStream, std::string> start_system_audio_capture(shell::Runtime& runtime,
                                                                                  platform::audio_host::AudioHost& host);
};

// The capture test command's work: start a capture and close it again at once.
std::expected<std::string, std::string> start_system_audio_capture_command(shell::Runtime& runtime, platform::audio_host::AudioHost& host);

// start_system_audio_capture_command.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::audio::capture::system
