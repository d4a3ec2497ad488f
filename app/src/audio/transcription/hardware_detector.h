// What the machine offers speech recognition: processors, a GPU compute stack, memory, and the
// performance tier derived from them. Measured once per process; later changes of the machine
// or the environment take effect at the next start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::audio::hardware_detector {

enum class GpuType { None, Metal, Cuda, Vulkan, OpenCL };

// Ordered weakest to strongest; compare with < and >=.
enum class PerformanceTier { Low, Medium, High, Ultra };

std::string_view debug_name(GpuType type);
std::string_view debug_name(PerformanceTier tier);

// What detection reads of the machine; tests give a machine of their own.
struct SystemFacts {
  // The value of an environment variable when it is set and valid UTF-8 (empty counts as set).
  std::function<std::optional<std::string>(const char* name)> env;
  // Whether something exists at the path, links followed.
  std::function<bool(const char* path)> path_exists;
  // Logical processors this process may use; absent when the query fails.
  std::optional<std::uint64_t> logical_cpus;
  // Physical cores; absent when the system does not tell.
  std::optional<std::uint64_t> physical_cores;
  std::uint64_t memory_bytes = 0;

  // The running machine: affinity and cgroup quota, /proc/cpuinfo, physical memory, the process
  // environment and the file system.
  static SystemFacts from_system();
};

struct HardwareProfile {
  std::uint8_t cpu_cores = 4;
  std::uint8_t physical_cores = 4;
  // True exactly when gpu_type is not None.
  bool has_gpu_acceleration = false;
  GpuType gpu_type = GpuType::None;
  std::uint8_t memory_gb = 8;
  PerformanceTier performance_tier = PerformanceTier::Low;

  // The process-wide profile: measured on the first call (which logs it), then only read.
  static const HardwareProfile& detect();
  // A fresh measurement of the running machine, neither kept nor logged.
  static HardwareProfile detect_hardware();
  // The profile of the machine `facts` describe.
  static HardwareProfile detect_hardware(const SystemFacts& facts);

  // "HardwareProfile { cpu_cores: 8, physical_cores: 4, ... }"
  std::string debug() const;

  bool operator==(const HardwareProfile&) const = default;
};

// The tier of a machine with that GPU stack, logical processors and memory.
PerformanceTier tier_for(GpuType gpu, std::uint8_t cpu_cores, std::uint8_t memory_gb);

}  // namespace app_lib::audio::hardware_detector
