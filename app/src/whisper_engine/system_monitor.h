// The machine's memory and processor load as the batch transcriber sees them: one snapshot,
// refreshed on request, the resource record read from it, the three limits (memory 70 %,
// processor load 80 %, temperature 85 °C) and the number of workers the machine can carry.
//
// No temperature is read: the record's temperature is always absent, so its limit never trips.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sync/clock.h"

namespace app_lib::whisper_engine::system_monitor {

// Memory in bytes and the usage of each logical processor in percent.
struct SystemSnapshot {
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t used_memory_bytes = 0;
  std::vector<float> cpu_usage;
};

// Where a snapshot's figures come from.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // Every facet: memory and processor usage.
  virtual void refresh_all(SystemSnapshot& snapshot) = 0;
  // Processor usage only, measured over the span since the previous sample.
  virtual void refresh_cpu(SystemSnapshot& snapshot) = 0;
};

// The system's own figures: memory from <proc>/meminfo (used = MemTotal - MemAvailable), processor
// usage from two samples of <proc>/stat (the first sample's usage is the one since boot).
std::shared_ptr<SnapshotSource> proc_snapshot_source(std::filesystem::path proc = "/proc");

struct SystemResources {
  float memory_used_percent = 0.0f;
  float cpu_usage_percent = 0.0f;
  std::optional<float> cpu_temperature_celsius;
  std::uint64_t available_memory_mb = 0;
  std::uint64_t total_memory_mb = 0;
  std::uint64_t cpu_cores = 0;
};
void to_json(nlohmann::json& out, const SystemResources& resources);

struct ResourceStatus {
  bool can_proceed = true;
  bool memory_ok = true;
  bool cpu_ok = true;
  bool temperature_ok = true;
  std::vector<std::string> warnings;

  // The most pressing constraint: memory, then temperature, then processor load; none when clear.
  std::optional<std::string> get_primary_constraint() const;
};
void to_json(nlohmann::json& out, const ResourceStatus& status);

class SystemMonitor {
 public:
  static constexpr std::uint64_t kMemoryPerWorkerMb = 512;
  static constexpr float kMaxMemoryPercent = 70.0f;
  static constexpr float kMaxCpuPercent = 80.0f;
  static constexpr float kMaxTemperatureCelsius = 85.0f;
  static constexpr std::size_t kMaxWorkers = 4;

  // Takes a full snapshot at once (every facet, twice, with no wait between).
  explicit SystemMonitor(std::shared_ptr<SnapshotSource> source = proc_snapshot_source(),
                         std::shared_ptr<brisel_core::sync::Clock> clock = brisel_core::sync::system_clock());

  // Refreshes every facet, waits 200 ms on the clock and samples the processor usage again, all
  // under the write lock: readers wait meanwhile.
  void refresh_system_info();

  // The record of the last refresh; refreshes nothing. The error side is never taken today.
  std::expected<SystemResources, std::string> get_current_resources() const;
  std::expected<ResourceStatus, std::string> check_resource_constraints() const;
  // min(cores, floor(0.70 × available MiB ÷ 512)), at least 1 and at most 4.
  std::expected<std::size_t, std::string> calculate_safe_worker_count() const;

 private:
  std::shared_ptr<SnapshotSource> source_;
  std::shared_ptr<brisel_core::sync::Clock> clock_;
  mutable std::shared_mutex mutex_;
  SystemSnapshot snapshot_;
};

}  // namespace app_lib::whisper_engine::system_monitor
