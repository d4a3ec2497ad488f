/*
 * Stamps a set of device levels with the wall-clock time and writes the update as JSON, deriving
 * peak and activity from the RMS level.
 */
#include "audio/capture/audio_levels.h"

#include <nlohmann/json.hpp>

namespace app_lib::audio::pipeline {

AudioLevelUpdate AudioLevelUpdate::now(std::vector<AudioLevelData> levels) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A negative count would wrap to a huge unsigned value, so it becomes 0.
  return {since_epoch.count() > 0 ? static_cast<std::uint64_t>(since_epoch.count()) : 0, std::move(levels)};
}

nlohmann::json AudioLevelUpdate::to_json() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& level : levels) {
    // An RMS level of 0.9 gives a peak of 1.08, so the peak can exceed 1.
    list.push_back({{"device_name", level.device_name},
                    {"device_type", "input"},
                    {"rms_level", level.rms_level},
                    {"peak_level", level.peak_level()},
                    {"is_active", level.is_active()}});
  }
  return {{"timestamp", timestamp}, {"levels", std::move(list)}};
}

}  // namespace app_lib::audio::pipeline
