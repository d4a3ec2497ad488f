/*
 * Builds a recording's manager with a new state and a device monitor, gives out the monitor's
 * events and installs a swapped microphone.
 */
#include "audio/recording_manager.h"

namespace app_lib::audio::recording_manager {

// `device_events_` is initialised from `monitor_`, so `monitor_` must stay declared before it.
RecordingManager::RecordingManager(device_monitor::MonitorSeams monitor_seams)
    : state_(recording_state::RecordingState::create()),
      monitor_(std::make_unique<device_monitor::AudioDeviceMonitor>(std::move(monitor_seams))),
      device_events_(monitor_->take_event_receiver()) {}

std::optional<device_monitor::EventReceiver> RecordingManager::take_device_events() {
  std::optional<device_monitor::EventReceiver> out;
  // The swap leaves the member empty, so a second call returns nothing.
  out.swap(device_events_);
  return out;
}

void RecordingManager::set_mic_stream_after_swap(stream::AudioStream stream, std::shared_ptr<devices::configuration::AudioDevice> device,
                                                 std::optional<std::string> system_audio) {
  streams_.set_mic_stream(std::move(stream));
  // Must come before the state takes `device` by move, as the name is read from it here.
  if (monitor_) monitor_->notify_mic_swapped(device->name, std::move(system_audio));
  state_->set_microphone_device(std::move(device));
}

}  // namespace app_lib::audio::recording_manager
