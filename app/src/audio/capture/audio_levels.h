// The payload of "audio-levels": the level of each monitored input device at one moment.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace app_lib::audio::pipeline {

struct AudioLevelData {
  std::string device_name;
  float rms_level = 0.0f;  // in [0, 1]

  // The derived fields of the payload.
  float peak_level() const { return rms_level * 1.2f; }
  bool is_active() const { return rms_level > 0.1f; }
};

struct AudioLevelUpdate {
  std::uint64_t timestamp = 0;  // milliseconds since 1970 (UTC); 0 for a clock before 1970
  std::vector<AudioLevelData> levels;

  // An update stamped now.
  static AudioLevelUpdate now(std::vector<AudioLevelData> levels);

  // {"timestamp", "levels": [{"device_name", "device_type": "input", "rms_level", "peak_level", "is_active"}]}
  nlohmann::json to_json() const;
};

}  // namespace app_lib::audio::pipeline
