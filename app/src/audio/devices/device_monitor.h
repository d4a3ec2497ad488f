// The watcher of a running recording's two devices, the microphone and the system-audio output:
// it reports when one of them disappears from the device list or comes back, so that a lost
// microphone can be replaced (audio/recording/mic_fallback.h). One monitor per recording; the recording
// manager makes it, starts it with the recording's devices, hands its event receiver to the
// event processor and drops it when the recording ends, which stops it.
//
// The monitoring task checks the device list 2 s after it starts, then every 5 s while every
// watched device is listed and every 2 s while one is missing; a change of the host's device
// list wakes it for a check at once. A device counts as disconnected when it has been missing
// for 2 checks in a row (3 for a Bluetooth one) and is reported again at every further multiple.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/devices/device_change_listeners.h"
#include "audio/devices/configuration.h"
#include "platform/audio_host.h"
#include "shell/app_handle.h"
#include "shell/channel.h"
#include "sync/clock.h"

namespace app_lib::audio::device_monitor {

// The log target of every file of the module.
inline constexpr char kTarget[] = "app_lib::audio::device_monitor";

enum class DeviceMonitorType { Microphone, SystemAudio };

// "Microphone", "SystemAudio".
std::string_view device_monitor_type_name(DeviceMonitorType type);

// One watched device.
struct MonitoredDevice {
  std::string name;
  std::uint32_t missing_count = 0;  // checks in a row in which the name was not listed
  DeviceMonitorType device_type = DeviceMonitorType::Microphone;
  bool is_bluetooth = false;

  // A device not missing yet, its Bluetooth flag worked out from the name.
  static MonitoredDevice make(std::string name, DeviceMonitorType type);
  // Checks missing in a row that count as a disconnect: 3 for Bluetooth, else 2.
  std::uint32_t threshold() const { return is_bluetooth ? 3 : 2; }
};

// Whether a device name reads as Bluetooth: its lower case holds "airpods", "bluetooth" or
// "wireless".
bool is_bluetooth_name(std::string_view name);

struct DeviceEvent {
  enum class Kind { DeviceDisconnected, DeviceReconnected, DeviceListChanged };

  Kind kind = Kind::DeviceListChanged;
  std::string device_name;                                         // empty for DeviceListChanged
  DeviceMonitorType device_type = DeviceMonitorType::Microphone;  // unused for DeviceListChanged

  static DeviceEvent disconnected(std::string name, DeviceMonitorType type) { return {Kind::DeviceDisconnected, std::move(name), type}; }
  static DeviceEvent reconnected(std::string name, DeviceMonitorType type) { return {Kind::DeviceReconnected, std::move(name), type}; }
  static DeviceEvent list_changed() { return {}; }

  // The event as log lines show it: DeviceDisconnected { device_name: "Mic", device_type: Microphone }.
  std::string debug() const;
  bool operator==(const DeviceEvent&) const = default;
};

using EventReceiver = shell::Receiver<DeviceEvent>;

// What a monitor runs on.
struct MonitorSeams {
  std::shared_ptr<platform::audio_host::AudioHost> host;
  // Starts the monitoring task, which waits for as long as the recording runs.
  std::function<void(shell::Task)> spawn;
  // The task's waits between checks, and a stop's wait for the task.
  std::shared_ptr<brisel_core::sync::Clock> clock;

  // The process-wide audio host, the application's blocking pool and the process-wide clock.
  static MonitorSeams for_app(shell::AppHandle& app);
};

class AudioDeviceMonitor {
 public:
  // A monitor that watches nothing yet, with its event channel.
  explicit AudioDeviceMonitor(MonitorSeams seams);
  // Stops the task (it ends on its own thread; nothing waits for it) and lets the event channel
  // close once the task is gone.
  ~AudioDeviceMonitor();
  AudioDeviceMonitor(const AudioDeviceMonitor&) = delete;
  AudioDeviceMonitor& operator=(const AudioDeviceMonitor&) = delete;

  using Device = std::shared_ptr<const devices::configuration::AudioDevice>;

  // The output the recording's system audio hears now (the capture follows the default output),
  // or nothing when it cannot say.
  using SystemAudioNow = std::function<std::optional<std::string>()>;

  // Starts watching the microphone and the system-audio device, either of which may be absent.
  // Fails with "No devices to monitor" when both are; a monitor already running stays as it is
  // (logged) and the call succeeds. With `system_audio_now`, every check first watches the output
  // it names, so that a capture that moved to another output is not reported lost with the old one.
  std::expected<void, std::string> start_monitoring(Device microphone, Device system_audio, SystemAudioNow system_audio_now = {});

  // After a hot swap: from its next check on, the monitor watches the new microphone (and the new
  // system-audio device when one is named) as present. A swap not yet applied is replaced.
  void notify_mic_swapped(std::string microphone, std::optional<std::string> system_audio);

  // Signals the task to stop and waits at most `limit` for it to end; true when it ended (or never
  // ran). The destructor signals the same way without waiting.
  bool stop_monitoring(std::chrono::milliseconds limit);

  // The receiving end of the event channel, once; nothing on later calls.
  std::optional<EventReceiver> take_event_receiver();

  struct Shared;

 private:
  MonitorSeams seams_;
  std::optional<shell::Sender<DeviceEvent>> sender_;
  std::optional<EventReceiver> receiver_;
  std::shared_ptr<Shared> shared_;
  bool running_ = false;
};

}  // namespace app_lib::audio::device_monitor
