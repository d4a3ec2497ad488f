/*
 * Measures memory and processor load and turns them into a verdict on whether work may go on and
 * into a number of workers. A source fills the snapshot held by the monitor; refreshing takes the
 * write lock, while the calculations read the last snapshot under a shared lock. They do not
 * refresh by themselves, so a caller who needs current figures must call refresh_system_info
 * first. Processor usage comes from the difference between two cumulative samples, so the source
 * remembers the previous one and the spacing of refreshes affects the result.
 */
#include "whisper_engine/system_monitor.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "log/log.h"

namespace app_lib::whisper_engine::system_monitor {
namespace {

constexpr auto kTarget = "app_lib::whisper_engine::system_monitor";
constexpr std::uint64_t kMiB = 1'048'576;
// At the usual 100 ticks a second this gap covers about 20 ticks per processor, so the usage moves
// in steps of roughly 5 percentage points. A shorter gap makes it coarser.
constexpr std::chrono::milliseconds kCpuSampleGap{200};

// One line "cpuN user nice system idle iowait irq softirq steal ..." in jiffies.
struct CpuTimes {
  // In a sample both counts run since boot; after the subtraction in refresh_cpu they cover only
  // the span between two samples.
  std::uint64_t busy = 0;
  std::uint64_t idle = 0;
};

// Has no lock of its own although each refresh changes previous_. SystemMonitor calls it under its
// write lock, or from its constructor.
class ProcSource final : public SnapshotSource {
 public:
  explicit ProcSource(std::filesystem::path proc) : proc_(std::move(proc)) {}

  void refresh_all(SystemSnapshot& snapshot) override {
    read_memory(snapshot);
    refresh_cpu(snapshot);
  }

  // Usage over the span since the previous sample; without one (or for a processor that came
  // online since), over the span since boot.
  void refresh_cpu(SystemSnapshot& snapshot) override {
    const std::vector<CpuTimes> now = read_cpu_times();
    std::vector<float> usage;
    usage.reserve(now.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      CpuTimes delta = now[i];
      // The counts are unsigned, so a counter that went backwards would wrap to a huge difference.
      // In that case the counts since boot are used instead.
      if (i < previous_.size() && now[i].busy >= previous_[i].busy && now[i].idle >= previous_[i].idle) {
        delta = {now[i].busy - previous_[i].busy, now[i].idle - previous_[i].idle};
      }
      const std::uint64_t total = delta.busy + delta.idle;
      // From busy 1000 and idle 9000 to busy 1015 and idle 9005 the span is 15 and 5 ticks, which
      // gives 75 %. Two samples within the same tick have a total of 0 and read as 0 %, not as a
      // division by zero.
      usage.push_back(total == 0 ? 0.0f : static_cast<float>(static_cast<double>(delta.busy) * 100.0 / static_cast<double>(total)));
    }
    previous_ = now;
    snapshot.cpu_usage = std::move(usage);
  }

 private:
  // A file that cannot be opened yields no lines, which leaves total and used at 0.
  void read_memory(SystemSnapshot& snapshot) const {
    std::ifstream in(proc_ / "meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    std::optional<std::uint64_t> total, available;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // The key keeps its colon, as in "MemTotal:", which is why the comparisons below include it.
      // Lines without a number after the key are skipped.
      if (!(fields >> key >> kib)) continue;
      if (key == "MemTotal:") total = kib * 1024;
      if (key == "MemAvailable:") available = kib * 1024;
    }
    snapshot.total_memory_bytes = total.value_or(0);
    // With 16 GiB in total and 6 GiB available, 10 GiB are used. If either figure is absent or
    // available exceeds total, used is 0, which also keeps the unsigned subtraction from wrapping.
    snapshot.used_memory_bytes = total && available && *available <= *total ? *total - *available : 0;
  }

  std::vector<CpuTimes> read_cpu_times() const {
    std::ifstream in(proc_ / "stat");
    std::vector<CpuTimes> cpus;
    std::string line;
    while (std::getline(in, line)) {
      // "cpu " is the sum over all processors; "cpuN" one logical processor.
      if (!line.starts_with("cpu") || line.size() < 4 || line[3] == ' ') continue;
      std::istringstream fields(line);
      std::string name;
      fields >> name;
      std::uint64_t value = 0;
      CpuTimes times;
      // Stops after steal: the guest columns that follow are already contained in user and nice
      // and would be counted twice.
      for (int column = 0; column < 8 && (fields >> value); ++column) {
        // idle and iowait are idle time; the rest is busy.
        if (column == 3 || column == 4) times.idle += value;
        else times.busy += value;
      }
      cpus.push_back(times);
    }
    return cpus;
  }

  std::filesystem::path proc_;
  std::vector<CpuTimes> previous_;
};

// A float truncated to an unsigned count: negative or not-a-number gives 0, too large the maximum.
std::uint64_t saturating_count(float value) {
  // Written as a negation because each comparison with a not-a-number value is false, so that case
  // also ends here.
  if (!(value > 0.0f)) return 0;
  // The maximum rounds up to 2^64 as a float, so this catches each value for which the cast below
  // would be undefined.
  if (value >= static_cast<float>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::shared_ptr<SnapshotSource> proc_snapshot_source(std::filesystem::path proc) { return std::make_shared<ProcSource>(std::move(proc)); }

// An absent temperature is written as null, so the key is present in either case.
void to_json(nlohmann::json& out, const SystemResources& r) {
  out = nlohmann::json{{"memory_used_percent", r.memory_used_percent},
                       {"cpu_usage_percent", r.cpu_usage_percent},
                       {"cpu_temperature_celsius", r.cpu_temperature_celsius ? nlohmann::json(*r.cpu_temperature_celsius) : nlohmann::json(nullptr)},
                       {"available_memory_mb", r.available_memory_mb},
                       {"total_memory_mb", r.total_memory_mb},
                       {"cpu_cores", r.cpu_cores}};
}

void to_json(nlohmann::json& out, const ResourceStatus& s) {
  out = nlohmann::json{{"can_proceed", s.can_proceed},
                       {"memory_ok", s.memory_ok},
                       {"cpu_ok", s.cpu_ok},
                       {"temperature_ok", s.temperature_ok},
                       {"warnings", s.warnings}};
}

std::optional<std::string> ResourceStatus::get_primary_constraint() const {
  if (!memory_ok) return "Memory usage too high";
  if (!temperature_ok) return "CPU temperature too high";
  if (!cpu_ok) return "CPU usage too high";
  return std::nullopt;
}

SystemMonitor::SystemMonitor(std::shared_ptr<SnapshotSource> source, std::shared_ptr<brisel_core::sync::Clock> clock)
    : source_(std::move(source)), clock_(std::move(clock)) {
  brisel_core::log::info(kTarget, "Initializing system monitor");
  source_->refresh_all(snapshot_);
  // Follows the first sample at once, so the counters may not have moved and the usage may read 0
  // % until refresh_system_info takes a spaced sample.
  source_->refresh_all(snapshot_);
}

void SystemMonitor::refresh_system_info() {
  std::unique_lock lock(mutex_);
  // Sets the baseline for the second sample; the usage it computes is overwritten after the gap.
  source_->refresh_all(snapshot_);
  clock_->sleep_for(kCpuSampleGap);
  source_->refresh_cpu(snapshot_);
}

std::expected<SystemResources, std::string> SystemMonitor::get_current_resources() const {
  std::shared_lock lock(mutex_);
  SystemResources r;
  const std::uint64_t total = snapshot_.total_memory_bytes;
  // Limits used to total, so that the subtraction for the available memory cannot wrap whatever
  // the source delivers.
  const std::uint64_t used = std::min(snapshot_.used_memory_bytes, total);
  // A total of 0 gives 0/0, which is not a number; the same happens to the processor average when
  // the list is empty.
  r.memory_used_percent = static_cast<float>(used) / static_cast<float>(total) * 100.0f;
  r.available_memory_mb = (total - used) / kMiB;
  r.total_memory_mb = total / kMiB;
  float sum = 0.0f;
  for (float usage : snapshot_.cpu_usage) sum += usage;
  r.cpu_usage_percent = sum / static_cast<float>(snapshot_.cpu_usage.size());
  r.cpu_cores = snapshot_.cpu_usage.size();
  brisel_core::log::debug(kTarget, "Current resources: Memory: {:.1f}%, CPU: {:.1f}%, Temp: None°C", r.memory_used_percent,
                          r.cpu_usage_percent);
  return r;
}

// Tests all limits without stopping at the first, so memory at 72.5 % and processor load at 91 %
// give two warnings. The comparisons are strict: exactly 70 % memory still passes.
std::expected<ResourceStatus, std::string> SystemMonitor::check_resource_constraints() const {
  auto resources = get_current_resources();
  if (!resources) return std::unexpected(resources.error());
  ResourceStatus status;
  // A reading that is not a number (no memory, no processors) compares as within the limit.
  if (resources->memory_used_percent > kMaxMemoryPercent) {
    status.can_proceed = status.memory_ok = false;
    status.warnings.push_back(fmt::format("Memory usage too high: {:.1f}% > {:.1f}%", resources->memory_used_percent, kMaxMemoryPercent));
    brisel_core::log::warn(kTarget, "Memory constraint violated: {:.1f}%", resources->memory_used_percent);
  }
  if (resources->cpu_usage_percent > kMaxCpuPercent) {
    status.can_proceed = status.cpu_ok = false;
    status.warnings.push_back(fmt::format("CPU usage too high: {:.1f}% > {:.1f}%", resources->cpu_usage_percent, kMaxCpuPercent));
    brisel_core::log::warn(kTarget, "CPU constraint violated: {:.1f}%", resources->cpu_usage_percent);
  }
  if (resources->cpu_temperature_celsius && *resources->cpu_temperature_celsius > kMaxTemperatureCelsius) {
    status.can_proceed = status.temperature_ok = false;
    status.warnings.push_back(
        fmt::format("CPU temperature too high: {:.1f}°C > {:.1f}°C", *resources->cpu_temperature_celsius, kMaxTemperatureCelsius));
    brisel_core::log::warn(kTarget, "Temperature constraint violated: {:.1f}°C", *resources->cpu_temperature_celsius);
  }
  return status;
}

std::expected<std::size_t, std::string> SystemMonitor::calculate_safe_worker_count() const {
  auto resources = get_current_resources();
  if (!resources) return std::unexpected(resources.error());
  // With 1500 MiB available, 0.70 × 1500 / 512 is about 2.05, so memory allows 2 workers; with 600
  // MiB it is about 0.82, which truncates to 0.
  const std::uint64_t by_memory =
      saturating_count(kMaxMemoryPercent / 100.0f * static_cast<float>(resources->available_memory_mb) / static_cast<float>(kMemoryPerWorkerMb));
  std::uint64_t count = std::min<std::uint64_t>(resources->cpu_cores, by_memory);
  // One worker is the minimum even when memory or the processor count gives 0, so a batch can
  // still make progress.
  if (count == 0) count = 1;
  count = std::min<std::uint64_t>(count, kMaxWorkers);
  brisel_core::log::info(kTarget, "Calculated safe worker count: {} (memory: {}, cpu: {}, capped at 4)", count, by_memory,
                         resources->cpu_cores);
  return static_cast<std::size_t>(count);
}

}  // namespace app_lib::whisper_engine::system_monitor
