#include "audio/devices/device_monitor.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <vector>

#include <fmt/format.h>

#include "audio/devices/discovery.h"
#include "log/log.h"
#include "text/unicode.h"

namespace app_lib::audio::device_monitor {

namespace {

using std::chrono::steady_clock;
constexpr steady_clock::duration kFirstCheck = std::chrono::seconds(2);
constexpr steady_clock::duration kWhileMissing = std::chrono::seconds(2);
constexpr steady_clock::duration kWhilePresent = std::chrono::seconds(5);

std::string seconds_text(steady_clock::duration d) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// What the monitor and its task share. The stop is a flag plus a wake of the same notifier the
// device-list listener wakes: the flag is never lost, and the notifier keeps one wake for a task
// that is busy checking, so a stop always ends the next wait at once.
struct AudioDeviceMonitor::Shared {
  struct PendingSwap {
    std::string microphone;
    std::optional<std::string> system_audio;
  };

  std::shared_ptr<DeviceChangeNotifier> wake = std::make_shared<DeviceChangeNotifier>();
  std::atomic<bool> stop{false};
  // Whether the monitoring task runs; the task clears it as it ends.
  std::mutex task_mutex;
  std::condition_variable task_ended;
  bool task_running = false;
  std::mutex swap_mutex;
  std::optional<PendingSwap> pending_swap;
};

namespace {

// The monitoring task: owns the watched list and runs until the monitor stops it.
class MonitoringTask {
 public:
  MonitoringTask(std::vector<MonitoredDevice> devices, shell::Sender<DeviceEvent> sender, std::shared_ptr<AudioDeviceMonitor::Shared> shared,
                 MonitorSeams seams, AudioDeviceMonitor::SystemAudioNow system_audio_now)
      : devices_(std::move(devices)),
        sender_(std::move(sender)),
        shared_(std::move(shared)),
        seams_(std::move(seams)),
        system_audio_now_(std::move(system_audio_now)) {}

  void run() {
    // Without the listener the poll alone finds changes (the registration logs its failure).
    const auto listener = register_device_change_listeners(*seams_.host, shared_->wake);
    for (;;) {
      const bool woken = shared_->wake->wait_for(interval_, *seams_.clock);
      if (shared_->stop.load()) {
        brisel_core::log::info(kTarget, "Device monitor received stop signal");
        break;
      }
      if (woken) brisel_core::log::debug(kTarget, "Device monitor woken by Core Audio callback — checking devices immediately");
      check();
    }
  }

 private:
  void check() {
    auto listed = devices::discovery::list_audio_devices(*seams_.host);
    if (!listed) {
      brisel_core::log::error(kTarget, "Failed to list audio devices: {}", listed.error());
      return;
    }
    apply_pending_swap();
    follow_system_audio();

    if (listed->size() != previous_count_) {
      brisel_core::log::debug(kTarget, "Device list changed: {} -> {} devices", previous_count_, listed->size());
      send(DeviceEvent::list_changed());
      previous_count_ = listed->size();
    }

    for (auto& device : devices_) {
      // Either kind counts: a headset listed only as an output under the same name is still there.
      const bool present = std::any_of(listed->begin(), listed->end(), [&](const auto& d) { return d.name == device.name; });
      if (present) {
        if (device.missing_count > 0) {
          brisel_core::log::info(kTarget, "✅ Device '{}' reconnected after {} missing checks", device.name, device.missing_count);
          send(DeviceEvent::reconnected(device.name, device.device_type));
          device.missing_count = 0;
        }
        continue;
      }
      ++device.missing_count;
      brisel_core::log::debug(kTarget, "⚠️ Device '{}' missing for {} checks (threshold: {})", device.name, device.missing_count,
                              device.threshold());
      if (device.missing_count % device.threshold() == 0) {
        brisel_core::log::warn(kTarget, "❌ Device '{}' ({}) disconnected!", device.name, device_monitor_type_name(device.device_type));
        send(DeviceEvent::disconnected(device.name, device.device_type));
      }
    }

    const bool any_missing = std::any_of(devices_.begin(), devices_.end(), [](const auto& d) { return d.missing_count > 0; });
    const auto interval = any_missing ? kWhileMissing : kWhilePresent;
    if (interval != interval_) {
      brisel_core::log::debug(kTarget, "Adjusting monitor interval to {}", seconds_text(interval));
      interval_ = interval;
    }
  }

  // Taken out under the lock so that it applies once; applied outside it.
  void apply_pending_swap() {
    std::optional<AudioDeviceMonitor::Shared::PendingSwap> swap;
    {
      std::lock_guard lock(shared_->swap_mutex);
      swap.swap(shared_->pending_swap);
    }
    if (!swap) return;
    for (auto& device : devices_) {
      if (device.device_type == DeviceMonitorType::Microphone) {
        brisel_core::log::info(kTarget, "[DEVICE_MONITOR] Updated tracked mic: '{}' → '{}' (hot-swap)", device.name, swap->microphone);
        device = MonitoredDevice::make(swap->microphone, DeviceMonitorType::Microphone);
      } else if (swap->system_audio) {
        brisel_core::log::info(kTarget, "[DEVICE_MONITOR] Updated tracked system audio: '{}' → '{}' (hot-swap)", device.name,
                               *swap->system_audio);
        device = MonitoredDevice::make(*swap->system_audio, DeviceMonitorType::SystemAudio);
      }
    }
  }

  // The system-audio capture moves to the new default output by itself (a headset plugged in, the
  // old output removed): the output it hears now is the one watched, as after a hot swap.
  void follow_system_audio() {
    if (!system_audio_now_) return;
    const auto now = system_audio_now_();
    if (!now || now->empty()) return;
    for (auto& device : devices_) {
      if (device.device_type != DeviceMonitorType::SystemAudio || device.name == *now) continue;
      brisel_core::log::info(kTarget, "[DEVICE_MONITOR] Updated tracked system audio: '{}' → '{}' (the capture moved)", device.name, *now);
      device = MonitoredDevice::make(*now, DeviceMonitorType::SystemAudio);
    }
  }

  // A receiver that is gone changes nothing: the task goes on until it is stopped.
  void send(DeviceEvent event) { (void)sender_.send(std::move(event)); }

  std::vector<MonitoredDevice> devices_;
  shell::Sender<DeviceEvent> sender_;
  std::shared_ptr<AudioDeviceMonitor::Shared> shared_;
  MonitorSeams seams_;
  AudioDeviceMonitor::SystemAudioNow system_audio_now_;
  std::size_t previous_count_ = 0;
  steady_clock::duration interval_ = kFirstCheck;
};

}  // namespace

std::string_view device_monitor_type_name(DeviceMonitorType type) {
  return type == DeviceMonitorType::Microphone ? "Microphone" : "SystemAudio";
}

bool is_bluetooth_name(std::string_view name) {
  const auto l = brisel_core::text::ascii_lower(name);
  return l.find("airpods") != std::string::npos || l.find("bluetooth") != std::string::npos || l.find("wireless") != std::string::npos;
}

MonitoredDevice MonitoredDevice::make(std::string name, DeviceMonitorType type) {
  const bool bluetooth = is_bluetooth_name(name);
  return MonitoredDevice{std::move(name), 0, type, bluetooth};
}

std::string DeviceEvent::debug() const {
  switch (kind) {
    case Kind::DeviceDisconnected:
      return fmt::format("DeviceDisconnected {{ device_name: \"{}\", device_type: {} }}", device_name, device_monitor_type_name(device_type));
    case Kind::DeviceReconnected:
      return fmt::format("DeviceReconnected {{ device_name: \"{}\", device_type: {} }}", device_name, device_monitor_type_name(device_type));
    case Kind::DeviceListChanged:
      break;
  }
  return "DeviceListChanged";
}

MonitorSeams MonitorSeams::for_app(shell::AppHandle& app) {
  shell::Runtime* runtime = &app.runtime();
  return MonitorSeams{
      platform::audio_host::default_host(),
      [runtime](shell::Task task) { runtime->spawn_blocking(std::move(task)); },
      brisel_core::sync::system_clock(),
  };
}

AudioDeviceMonitor::AudioDeviceMonitor(MonitorSeams seams) : seams_(std::move(seams)), shared_(std::make_shared<Shared>()) {
  if (!seams_.clock) seams_.clock = brisel_core::sync::system_clock();
  auto [tx, rx] = shell::unbounded_channel<DeviceEvent>();
  sender_.emplace(std::move(tx));
  receiver_.emplace(std::move(rx));
}

AudioDeviceMonitor::~AudioDeviceMonitor() {
  shared_->stop.store(true);
  shared_->wake->notify_one();
}

std::expected<void, std::string> AudioDeviceMonitor::start_monitoring(Device microphone, Device system_audio, SystemAudioNow system_audio_now) {
  if (running_) {
    brisel_core::log::warn(kTarget, "Device monitor already running");
    return {};
  }
  std::vector<MonitoredDevice> watched;
  if (microphone) {
    watched.push_back(MonitoredDevice::make(microphone->name, DeviceMonitorType::Microphone));
    brisel_core::log::info(kTarget, "🔍 Monitoring microphone: '{}' (Bluetooth: {})", watched.back().name, watched.back().is_bluetooth);
  }
  if (system_audio) {
    watched.push_back(MonitoredDevice::make(system_audio->name, DeviceMonitorType::SystemAudio));
    brisel_core::log::info(kTarget, "🔍 Monitoring system audio: '{}' (Bluetooth: {})", watched.back().name, watched.back().is_bluetooth);
  }
  if (watched.empty()) return std::unexpected(std::string("No devices to monitor"));

  auto task = std::make_shared<MonitoringTask>(std::move(watched), *sender_, shared_, seams_, std::move(system_audio_now));
  {
    std::lock_guard lock(shared_->task_mutex);
    shared_->task_running = true;
  }
  // Cleared when the task is gone, however it goes (run to its end, or dropped unrun by a pool
  // that is shutting down), so a stop that waits for it is never left waiting in vain.
  struct Ended {
    std::shared_ptr<Shared> shared;
    ~Ended() {
      {
        std::lock_guard lock(shared->task_mutex);
        shared->task_running = false;
      }
      shared->task_ended.notify_all();
    }
  };
  seams_.spawn([task, ended = std::make_shared<Ended>(shared_)] { task->run(); });
  running_ = true;
  brisel_core::log::info(kTarget, "✅ Device monitor started");
  return {};
}

bool AudioDeviceMonitor::stop_monitoring(std::chrono::milliseconds limit) {
  shared_->stop.store(true);
  shared_->wake->notify_one();
  std::unique_lock lock(shared_->task_mutex);
  return seams_.clock->wait_for(lock, shared_->task_ended, limit, [this] { return !shared_->task_running; });
}

void AudioDeviceMonitor::notify_mic_swapped(std::string microphone, std::optional<std::string> system_audio) {
  std::lock_guard lock(shared_->swap_mutex);
  shared_->pending_swap = Shared::PendingSwap{std::move(microphone), std::move(system_audio)};
}

std::optional<EventReceiver> AudioDeviceMonitor::take_event_receiver() {
  std::optional<EventReceiver> out;
  out.swap(receiver_);
  return out;
}

}  // namespace app_lib::audio::device_monitor
