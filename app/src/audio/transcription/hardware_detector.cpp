/*
 * Measures the processors, memory and graphics support of a Linux machine and grades them into a
 * performance tier. from_system() gathers the raw facts, detect_hardware(facts) turns them into a
 * profile using only what it is given, and detect() keeps the first profile for the life of the
 * process. Because facts are passed in, a profile can also be computed from invented ones.
 * Processor counts and memory that could not be measured are replaced by defaults.
 */
#include "audio/transcription/hardware_detector.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "log/log.h"
#include "text/unicode.h"

namespace app_lib::audio::hardware_detector {
namespace {

constexpr auto kTarget = "app_lib::audio::hardware_detector";

std::uint8_t clamp_byte(std::uint64_t n) { return static_cast<std::uint8_t>(std::min<std::uint64_t>(n, 255)); }

// An optional "+", then digits only, 0 to 255.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // "+16" gives 16, while "16GB", "-1", "256" and an empty text give nullopt.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

GpuType detect_gpu(const SystemFacts& facts) {
  // CUDA is tested first, so a machine with both reports Cuda. A variable counts by being present;
  // its content is not examined.
  if (facts.env("CUDA_PATH") || facts.env("CUDA_HOME") || facts.path_exists("/usr/local/cuda")) return GpuType::Cuda;
  if (facts.env("VULKAN_SDK") || facts.path_exists("/usr/lib/x86_64-linux-gnu/libvulkan.so") ||
      facts.path_exists("/usr/lib/libvulkan.so")) {
    return GpuType::Vulkan;
  }
  return GpuType::None;
}

std::uint8_t memory_gb_of(const SystemFacts& facts) {
  // MEMORY_GB overrides the measurement. A value parse_u8 refuses, such as "300", is ignored and
  // the measured size is used.
  if (auto value = facts.env("MEMORY_GB")) {
    if (auto parsed = parse_u8(*value)) return *parsed;
  }
  // Whole gibibytes, rounded half up.
  const std::uint64_t gib = (facts.memory_bytes + 536'870'912ULL) / 1'073'741'824ULL;
  // 15.6 GiB rounds to 16 and 15.4 GiB to 15. Anything under half a gibibyte, zero included,
  // rounds to 0 and is reported as 8.
  if (gib == 0) return 8;
  return clamp_byte(gib);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cgroup v2 processor quota of this process, in whole processors, when one is set.
std::optional<std::uint64_t> cgroup_cpu_limit() {
  auto cgroup = read_file("/proc/self/cgroup");
  // A cgroup v2 entry reads like "0::/some/group". Only the start of the file is tested, so a file
  // that begins with another entry yields no limit.
  if (!cgroup || !cgroup->starts_with("0::")) return std::nullopt;
  std::string path = cgroup->substr(3);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  auto max = read_file("/sys/fs/cgroup" + path + "/cpu.max");
  if (!max) return std::nullopt;
  std::istringstream fields(*max);
  std::string quota;
  std::uint64_t period = 0;
  // The file holds quota and period, and "max" in place of the quota means unlimited. A zero
  // period is refused because it is the divisor below.
  if (!(fields >> quota >> period) || quota == "max" || period == 0) return std::nullopt;
  std::uint64_t q = 0;
  if (std::from_chars(quota.data(), quota.data() + quota.size(), q).ec != std::errc()) return std::nullopt;
  // "200000 100000" gives 2 and "150000 100000" is rounded down to 1. "50000 100000" would give 0
  // and is raised to 1.
  return std::max<std::uint64_t>(1, q / period);
}

std::optional<std::uint64_t> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::optional<std::uint64_t> count;
  // The affinity mask counts the processors this process may run on, which can be fewer than those
  // online. The online count is used only if the mask cannot be read.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    count = static_cast<std::uint64_t>(CPU_COUNT(&set));
  } else if (const long online = sysconf(_SC_NPROCESSORS_ONLN); online > 0) {
    count = static_cast<std::uint64_t>(online);
  }
  if (count && *count == 0) count.reset();
  // The quota can only lower a known count; without a count it is not used.
  if (auto limit = cgroup_cpu_limit(); count && limit) count = std::min(*count, *limit);
  return count;
}

// Distinct (physical id, core id) pairs of /proc/cpuinfo.
std::optional<std::uint64_t> physical_core_count() {
  std::ifstream in("/proc/cpuinfo");
  if (!in) return std::nullopt;
  // Being a set, it counts hyper-threads of one core once: eight logical processors sharing four
  // id pairs give 4.
  std::set<std::pair<std::string, std::string>> cores;
  std::string line, package = "0", core;
  auto value_of = [](const std::string& l) {
    const auto colon = l.find(':');
    return colon == std::string::npos ? std::string() : std::string(brisel_core::text::trim_unicode_space(l.substr(colon + 1)));
  };
  // Closes one processor block. Blocks without a core id are skipped, and the package returns to
  // "0" for blocks that name none.
  auto finish = [&] {
    if (!core.empty()) cores.emplace(package, core);
    package = "0";
    core.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      finish();
    } else if (line.starts_with("physical id")) {
      package = value_of(line);
    } else if (line.starts_with("core id")) {
      core = value_of(line);
    }
  }
  // Stores the last block when the file does not end with a blank line.
  finish();
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

}  // namespace

std::string_view debug_name(GpuType type) {
  switch (type) {
    case GpuType::None: return "None";
    case GpuType::Metal: return "Metal";
    case GpuType::Cuda: return "Cuda";
    case GpuType::Vulkan: return "Vulkan";
    case GpuType::OpenCL: return "OpenCL";
  }
  return "None";
}

std::string_view debug_name(PerformanceTier tier) {
  switch (tier) {
    case PerformanceTier::Low: return "Low";
    case PerformanceTier::Medium: return "Medium";
    case PerformanceTier::High: return "High";
    case PerformanceTier::Ultra: return "Ultra";
  }
  return "Low";
}

// Both limits must be met for the higher tier. With 8 processors and 12 GB, None gives Low, Cuda
// gives High and Vulkan gives High; at 16 GB, None rises to Medium and Cuda to Ultra.
PerformanceTier tier_for(GpuType gpu, std::uint8_t cpu, std::uint8_t mem) {
  switch (gpu) {
    case GpuType::None: return cpu >= 8 && mem >= 16 ? PerformanceTier::Medium : PerformanceTier::Low;
    case GpuType::Cuda: return cpu >= 8 && mem >= 16 ? PerformanceTier::Ultra : PerformanceTier::High;
    case GpuType::Metal:
    case GpuType::Vulkan:
    case GpuType::OpenCL: return cpu >= 6 && mem >= 12 ? PerformanceTier::High : PerformanceTier::Medium;
  }
  return PerformanceTier::Low;
}

SystemFacts SystemFacts::from_system() {
  SystemFacts facts;
  facts.env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // A value that is not valid UTF-8 is treated as if the variable were unset.
    if (!value || !brisel_core::text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
  facts.path_exists = [](const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
  };
  facts.logical_cpus = available_parallelism();
  facts.physical_cores = physical_core_count();
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  // sysconf reports failure as -1, so both values must be positive before they are cast to
  // unsigned and multiplied.
  if (pages > 0 && page_size > 0) facts.memory_bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  return facts;
}

HardwareProfile HardwareProfile::detect_hardware(const SystemFacts& facts) {
  HardwareProfile p;
  p.cpu_cores = facts.logical_cpus ? clamp_byte(*facts.logical_cpus) : 4;
  if (p.cpu_cores == 0) p.cpu_cores = 4;
  p.physical_cores = facts.physical_cores ? std::max<std::uint8_t>(1, clamp_byte(*facts.physical_cores)) : p.cpu_cores;
  // Affinity or a quota can push the logical count below the physical one: 8 cores limited to 2
  // processors are reported as 2 physical cores.
  p.physical_cores = std::min(p.physical_cores, p.cpu_cores);
  p.gpu_type = detect_gpu(facts);
  p.has_gpu_acceleration = p.gpu_type != GpuType::None;
  p.memory_gb = memory_gb_of(facts);
  p.performance_tier = tier_for(p.gpu_type, p.cpu_cores, p.memory_gb);
  return p;
}

HardwareProfile HardwareProfile::detect_hardware() { return detect_hardware(SystemFacts::from_system()); }

// The reference stays valid until the process ends. Later changes to affinity, quota or
// environment are not picked up.
const HardwareProfile& HardwareProfile::detect() {
  // Initialised once even when several threads ask at the same time; the others wait for it.
  static const HardwareProfile profile = [] {
    HardwareProfile measured = detect_hardware();
    brisel_core::log::info(kTarget, "Detected hardware profile: {}", measured.debug());
    return measured;
  }();
  return profile;
}

std::string HardwareProfile::debug() const {
  return "HardwareProfile { cpu_cores: " + std::to_string(cpu_cores) + ", physical_cores: " + std::to_string(physical_cores) +
         ", has_gpu_acceleration: " + (has_gpu_acceleration ? "true" : "false") + ", gpu_type: " + std::string(debug_name(gpu_type)) +
         ", memory_gb: " + std::to_string(memory_gb) + ", performance_tier: " + std::string(debug_name(performance_tier)) + " }";
}

}  // namespace app_lib::audio::hardware_detector
