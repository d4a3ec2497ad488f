// The machine's audio as the capture code reaches it: devices and defaults, input and output
// streams, what the computer plays (the default output's monitor, or one playing stream), the
// streams that play audio and the applications behind them, and change events.
//
// The program's own host speaks to the PulseAudio sound server (PipeWire desktops serve the same
// protocol); tests give a fake. Every capture function takes the host as a parameter;
// `default_host()` is the process-wide one the commands use.
//
// Threads: callbacks (stream data, stream errors, change events) run on the host's own thread.
// They must return quickly, must not block and must never call back into the host: hand any
// follow-up work to the run time. Host functions may be called from any other thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/typed_error.h"

namespace app_lib::platform::audio_host {

// A device's or a stream's sample format; the unsigned and 64-bit ones exist so that a device
// offering them can be refused by name.
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64".
std::string_view sample_format_name(SampleFormat format);
// Bytes per sample.
std::size_t sample_size(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  SampleFormat sample_format = SampleFormat::F32;

  bool operator==(const StreamConfig&) const = default;
};

// One device as the server lists it. A device that plays audio can also be recorded: what is
// recorded is what it plays.
struct DeviceInfo {
  std::string name;  // what the user sees and what lookups match, byte for byte
  std::string id;    // the server's own unique name of the device
  bool can_record = false;
  bool can_play = false;
  // The configuration the device is opened with when the caller has no other wish. The sound
  // server converts from the hardware's own format and rate, so this is 32-bit float at the
  // pipeline's 48 kHz with the device's channel count.
  std::optional<StreamConfig> default_input;
  std::optional<StreamConfig> default_output;
  // How the device is attached ("usb", "bluetooth", "pci", ...) and its form ("internal",
  // "headset", ...), as far as the server tells; empty when it does not.
  std::string bus;
  std::string form_factor;
  // For a recordable device that is another device's monitor: that device's id.
  std::string monitor_of;
  // The server's class of the device ("sound", "monitor", "filter", ...); empty when it names none.
  std::string device_class;
};

// Whether the device records a microphone: it records, and it is not the monitor of an output
// (what the computer plays), which the server marks by the output it monitors or by its class.
bool is_microphone(const DeviceInfo& device);

// A stream that plays audio into a device, and who plays it.
struct PlaybackStream {
  std::uint32_t index = 0;
  std::optional<std::string> application_name;  // absent when the player gave none
  std::string device_id;                        // the device it plays into
  bool corked = false;                          // paused by its player: not playing
};

// An open stream. Built paused; `play` starts the callbacks. Destroying the stream closes it; no
// callback runs after the destructor has returned.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::expected<void, std::string> play() = 0;
  virtual std::expected<void, std::string> pause() = 0;
};

// Why a running stream failed. DeviceGone: the device went away, the stream paused first, its text
// containing "device is no longer available". ServerGone: the sound server itself went away; the
// host opens the stream again, with the same callbacks, once the server is back (playing if it
// was), or reports DeviceGone when that fails. Failed: any other failure, with the server's text.
enum class StreamFailure { DeviceGone, ServerGone, Failed };
using StreamError = brisel_core::error::TypedError<StreamFailure>;

struct InputCallbacks {
  // One buffer of interleaved samples in the stream's format.
  std::function<void(std::span<const std::byte>)> data;
  // An error of the running stream.
  std::function<void(const StreamError&)> error;
  // The stream was opened again after its server came back (see `error`); called before its
  // first data on the new server. May be empty.
  std::function<void()> resumed;
};

// Bounds the waits of every call this thread makes to a host while it lives, together, by
// `until` (each call's own limit still holds): work made of many calls, such as a recording's
// start, then fails once its one deadline has passed rather than after a limit for each call. A
// scope inside another keeps the earlier deadline. Work handed to another thread takes it along
// explicitly (current(), then a scope of its own there).
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::steady_clock::time_point until);
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // The deadline this thread's calls are bound by, if any.
  static std::optional<std::chrono::steady_clock::time_point> current();

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

struct OutputCallbacks {
  // Fills one buffer of interleaved samples in the stream's format.
  std::function<void(std::span<std::byte>)> data;
  std::function<void(const StreamError&)> error;
};

// What changed on the server.
enum class Change {
  DeviceAdded,
  DeviceRemoved,
  DeviceChanged,
  DefaultsChanged,  // the default input or output device
  PlaybackChanged,  // a playback stream appeared, changed (paused, moved) or ended
};

// Destroying it ends the subscription; no callback runs after the destructor has returned.
class Subscription {
 public:
  virtual ~Subscription() = default;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // Every device: the recordable ones first, then the ones that play, each in the server's order.
  virtual std::expected<std::vector<DeviceInfo>, std::string> devices() = 0;
  // The default input and output; nothing when the server has none.
  virtual std::expected<std::optional<DeviceInfo>, std::string> default_input_device() = 0;
  virtual std::expected<std::optional<DeviceInfo>, std::string> default_output_device() = 0;

  // An input stream on the device (on a device that plays: what it plays), built paused.
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(const DeviceInfo& device, const StreamConfig& config,
                                                                                 InputCallbacks callbacks) = 0;
  // An output stream on the device, built paused.
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const DeviceInfo& device, const StreamConfig& config,
                                                                                  OutputCallbacks callbacks) = 0;
  // What the output device with that id plays; with a playback stream's index, only what that
  // stream plays. Built paused.
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_monitor_stream(std::string_view output_id,
                                                                                   std::optional<std::uint32_t> playback_stream,
                                                                                   const StreamConfig& config, InputCallbacks callbacks) = 0;

  // The streams that play audio now, in the server's order.
  virtual std::expected<std::vector<PlaybackStream>, std::string> playback_streams() = 0;

  // Calls `callback` with every change from now on, on the host's thread.
  virtual std::unique_ptr<Subscription> subscribe(std::function<void(Change)> callback) = 0;
};

// The process-wide host: the sound server's, connected on first use (and again after the server
// went away), unless a test installed another.
std::shared_ptr<AudioHost> default_host();
// Replaces the process-wide host; null goes back to the sound server's.
void set_default_host(std::shared_ptr<AudioHost> host);

}  // namespace app_lib::platform::audio_host
