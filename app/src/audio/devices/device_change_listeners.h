// The device monitor's quick wake-up: a listener on the sound server's device list that wakes the
// monitor's loop whenever a device is added or removed, so the loop checks at once rather than at
// its next poll.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/audio_host.h"
#include "sync/clock.h"

namespace app_lib::audio::device_monitor {

// Wakes one waiter per notification; a notification while nobody waits is kept (one at most)
// for the next wait. Safe from any thread; notifying never blocks for long.
class DeviceChangeNotifier {
 public:
  void notify_one();
  // True when woken (or a kept notification was there), false when `timeout` of `clock` passed first.
  bool wait_for(std::chrono::steady_clock::duration timeout, brisel_core::sync::Clock& clock = *brisel_core::sync::system_clock());

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool pending_ = false;
};

// Keeps the listener registered; dropping it removes the listener.
class DeviceChangeListenerGuard {
 public:
  explicit DeviceChangeListenerGuard(std::unique_ptr<platform::audio_host::Subscription> subscription);
  DeviceChangeListenerGuard(DeviceChangeListenerGuard&&) noexcept = default;
  DeviceChangeListenerGuard& operator=(DeviceChangeListenerGuard&&) noexcept = default;
  ~DeviceChangeListenerGuard();

 private:
  std::unique_ptr<platform::audio_host::Subscription> subscription_;
};

// Registers the listener; nothing when it cannot be (the monitor then relies on its poll).
std::optional<DeviceChangeListenerGuard> register_device_change_listeners(platform::audio_host::AudioHost& host,
                                                                         std::shared_ptr<DeviceChangeNotifier> notifier);

}  // namespace app_lib::audio::device_monitor
