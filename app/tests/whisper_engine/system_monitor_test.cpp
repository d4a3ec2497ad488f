// The resource monitor on injected figures: the limits, the primary constraint, the safe worker
// count; one look at the real /proc.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <thread>

#include "batch_fakes.h"
#include "whisper_engine/system_monitor.h"

namespace {
namespace system_monitor_test {

using namespace app_lib::whisper_engine::system_monitor;
using batch_test::FakeSnapshot;
using batch_test::kGiB;
using batch_test::kMiB;

// `figures` lists total bytes, used bytes and one load per core. `warnings` is compared in order,
// and `primary` is empty when no limit is passed.
struct LimitCase {
  const char* name;
  SystemSnapshot figures;
  bool memory_ok;
  bool cpu_ok;
  std::vector<std::string> warnings;
  std::optional<std::string> primary;
};

// Both limits are strict: 70 MiB used of 100 MiB is exactly 70 % and passes. Processor load is the
// mean over the cores, so 80 and 90 give 85 %, above the limit of 80. A total of zero with no
// cores counts as within both limits.
TEST(SystemMonitor, LimitsWarningsAndPrimaryConstraint) {
  const std::vector<LimitCase> cases = {
      {"memory 75 %", {8 * kGiB, 6 * kGiB, {10.0f, 10.0f}}, false, true, {"Memory usage too high: 75.0% > 70.0%"}, "Memory usage too high"},
      {"memory exactly 70 %", {100 * kMiB, 70 * kMiB, {10.0f}}, true, true, {}, std::nullopt},
      {"load 85 %, memory 50 %", {8 * kGiB, 4 * kGiB, {80.0f, 90.0f}}, true, false, {"CPU usage too high: 85.0% > 80.0%"}, "CPU usage too high"},
      {"both over",
       {8 * kGiB, 6 * kGiB, {85.0f}},
       false,
       false,
       {"Memory usage too high: 75.0% > 70.0%", "CPU usage too high: 85.0% > 80.0%"},
       "Memory usage too high"},
      {"no memory and no processors read", {0, 0, {}}, true, true, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SystemMonitor monitor(std::make_shared<FakeSnapshot>(c.figures));
    auto status = monitor.check_resource_constraints();
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->memory_ok, c.memory_ok) << c.name;
    EXPECT_EQ(status->cpu_ok, c.cpu_ok) << c.name;
    // The figures carry no temperature, so this check passes in every row and `can_proceed` rests
    // on memory and load.
    EXPECT_TRUE(status->temperature_ok) << c.name;
    EXPECT_EQ(status->can_proceed, c.memory_ok && c.cpu_ok) << c.name;
    EXPECT_EQ(status->warnings, c.warnings) << c.name;
    EXPECT_EQ(status->get_primary_constraint(), c.primary) << c.name;
  }
}

// Fixes the precedence: memory, then temperature, then processor load. With memory cleared and
// load failing too, temperature must be the one reported.
TEST(SystemMonitor, MemoryAndTemperatureTogetherReportMemory) {
  ResourceStatus status;
  status.can_proceed = status.memory_ok = status.temperature_ok = false;
  EXPECT_EQ(status.get_primary_constraint(), "Memory usage too high");
  status.memory_ok = true;
  status.cpu_ok = false;
  EXPECT_EQ(status.get_primary_constraint(), "CPU temperature too high");
}

TEST(SystemMonitor, SafeWorkerCount) {
  struct Case {
    std::uint64_t available_mib;
    std::size_t cores;
    std::size_t expected;
  };
  // Scarce memory still gives one worker (300 MiB), cores can be the tighter bound (8192 MiB on 2
  // cores gives 2), and 64 GiB with 16 cores still stops at 4.
  for (const Case& c : std::vector<Case>{{2000, 8, 2}, {300, 8, 1}, {64 * 1024, 16, 4}, {8192, 16, 4}, {600, 16, 1}, {8192, 2, 2}}) {
    // The total stays above the largest row's 64 GiB, so the unsigned subtraction for used bytes
    // cannot wrap.
    const std::uint64_t total = 128 * kGiB;
    SystemMonitor monitor(std::make_shared<FakeSnapshot>(SystemSnapshot{total, total - c.available_mib * kMiB, std::vector<float>(c.cores, 5.0f)}));
    EXPECT_EQ(monitor.calculate_safe_worker_count(), c.expected) << c.available_mib << " MiB, " << c.cores << " cores";
  }
}

TEST(SystemMonitor, ResourcesRecordAndItsJson) {
  // Used memory is 512 KiB over 6 GiB, which leaves 2047.5 MiB and so shows the direction of
  // rounding.
  SystemMonitor monitor(std::make_shared<FakeSnapshot>(SystemSnapshot{8 * kGiB, 6 * kGiB + 512 * 1024, {20.0f, 30.0f, 40.0f}}));
  auto resources = monitor.get_current_resources();
  ASSERT_TRUE(resources);
  const nlohmann::json json = *resources;
  EXPECT_EQ(json["total_memory_mb"], 8192);
  EXPECT_EQ(json["available_memory_mb"], 2047);  // rounded down
  EXPECT_EQ(json["cpu_cores"], 3);
  EXPECT_FLOAT_EQ(json["cpu_usage_percent"].get<float>(), 30.0f);
  EXPECT_TRUE(json["cpu_temperature_celsius"].is_null());
  EXPECT_EQ(json.size(), 6u);
}

TEST(SystemMonitor, ReadsOnlyTheLastRefresh) {
  auto source = std::make_shared<FakeSnapshot>();
  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  SystemMonitor monitor(source, clock);
  // The monitor took its figures when it was built, so this change stays unseen until a refresh.
  source->set(FakeSnapshot::memory_over());
  EXPECT_TRUE(monitor.check_resource_constraints()->can_proceed);

  // The refresh blocks on the manual clock, so it needs its own thread. The clock may move only
  // once that wait is registered; advancing earlier could leave `join` stuck.
  std::thread refresh([&] { monitor.refresh_system_info(); });
  ASSERT_TRUE(clock->await_waiters(1));  // the 200 ms between the two processor samples
  clock->advance(std::chrono::milliseconds(200));
  refresh.join();
  EXPECT_FALSE(monitor.check_resource_constraints()->can_proceed);
}

// Real figures differ by machine, so only bounds that hold on any running system are checked.
TEST(SystemMonitor, RealProcFigures) {
  SystemMonitor monitor;
  monitor.refresh_system_info();
  auto resources = monitor.get_current_resources();
  ASSERT_TRUE(resources);
  EXPECT_GT(resources->total_memory_mb, 0u);
  EXPECT_LE(resources->available_memory_mb, resources->total_memory_mb);
  EXPECT_GE(resources->cpu_cores, 1u);
  EXPECT_GE(resources->cpu_usage_percent, 0.0f);
  EXPECT_LE(resources->cpu_usage_percent, 100.0f);
  EXPECT_GT(resources->memory_used_percent, 0.0f);
  EXPECT_LT(resources->memory_used_percent, 100.0f);
  auto count = monitor.calculate_safe_worker_count();
  ASSERT_TRUE(count);
  EXPECT_GE(*count, 1u);
  EXPECT_LE(*count, 4u);
}

}  // namespace system_monitor_test
}  // namespace
