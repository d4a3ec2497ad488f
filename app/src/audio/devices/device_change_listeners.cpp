/*
 * Turns the host's device-added and device-removed reports into a latched flag that a waiting loop
 * sleeps on. The host's callback sets the flag and signals; the wait consumes it, so several
 * changes between two waits cost one wake. The returned guard owns the subscription and ends it
 * when destroyed.
 */
#include "audio/devices/device_change_listeners.h"

#include "audio/devices/device_monitor.h"
#include "log/log.h"

namespace app_lib::audio::device_monitor {

void DeviceChangeNotifier::notify_one() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  // Signalled after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  woken_.notify_one();
}

bool DeviceChangeNotifier::wait_for(std::chrono::steady_clock::duration timeout, brisel_core::sync::Clock& clock) {
  std::unique_lock lock(mutex_);
  const bool woken = clock.wait_for(lock, woken_, timeout, [&] { return pending_; });
  // Cleared under the lock that guarded the test, so a notification arriving later is kept for the
  // next wait.
  pending_ = false;
  return woken;
}

DeviceChangeListenerGuard::DeviceChangeListenerGuard(std::unique_ptr<platform::audio_host::Subscription> subscription)
    : subscription_(std::move(subscription)) {}

DeviceChangeListenerGuard::~DeviceChangeListenerGuard() {
  if (!subscription_) return;  // moved from
  subscription_.reset();
  brisel_core::log::info(kTarget, "Core Audio device change listener removed (1 listener)");
}

std::optional<DeviceChangeListenerGuard> register_device_change_listeners(platform::audio_host::AudioHost& host,
                                                                         std::shared_ptr<DeviceChangeNotifier> notifier) {
  // The callback owns a share of the notifier, which therefore lives as long as the callback does.
  auto subscription = host.subscribe([notifier](platform::audio_host::Change change) {
    if (change != platform::audio_host::Change::DeviceAdded && change != platform::audio_host::Change::DeviceRemoved) return;
    notifier->notify_one();
    brisel_core::log::debug(kTarget, "Core Audio device list changed — waking monitor loop");
  });
  if (!subscription) {
    brisel_core::log::error(kTarget, "Failed to register HW_DEVICES listener: {}", "the audio host refused the subscription");
    return std::nullopt;
  }
  brisel_core::log::info(kTarget, "Registered Core Audio HW_DEVICES listener");
  return DeviceChangeListenerGuard(std::move(subscription));
}

}  // namespace app_lib::audio::device_monitor
