// The hardware profile from a described machine: processor counts, GPU traces, memory and tier.

#include "audio/transcription/hardware_detector.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {
namespace hardware_detector_test {

using namespace app_lib::audio::hardware_detector;

// The defaults describe a machine with 8 logical and 4 physical processors, 16 GiB and no GPU, so
// a row names just what differs. Rows use designated initializers, which must follow the order of
// these fields.
struct Machine {
  std::map<std::string, std::string> env{};
  std::set<std::string> paths{};
  // A nullopt stands for a failed query, which the profile turns into 4 logical processors.
  std::optional<std::uint64_t> logical = 8;
  // Held between 1 and the logical count in the profile: 8 physical on 4 logical gives 4, and 0
  // gives 1.
  std::optional<std::uint64_t> physical = 4;
  // Bytes, rounded to the nearest GiB: 16'642'998'272 is exactly 15.5 GiB and gives 16, one byte
  // less gives 15. A measured 0 reads as 8, and 1 TiB stops at 255.
  std::uint64_t memory = 16ULL << 30;
};

// The lambdas hold `m` by reference, which is enough because the facts are used up before this
// function returns.
HardwareProfile profile_of(const Machine& m) {
  SystemFacts facts;
  facts.env = [&m](const char* name) -> std::optional<std::string> {
    auto it = m.env.find(name);
    // A variable that is set but empty must come back as an empty string, not as nullopt: an empty
    // CUDA_PATH still counts as a trace of CUDA.
    if (it == m.env.end()) return std::nullopt;
    return it->second;
  };
  facts.path_exists = [&m](const char* path) { return m.paths.contains(path); };
  facts.logical_cpus = m.logical;
  facts.physical_cores = m.physical;
  facts.memory_bytes = m.memory;
  return HardwareProfile::detect_hardware(facts);
}

TEST(HardwareProfile, DetectsFromTheMachine) {
  struct Case {
    const char* name;
    Machine machine;
    HardwareProfile want;
  };
  // Several rows come in pairs around a tier limit: with Vulkan and 12 GiB, 6 processors give High
  // and 5 give Medium; without a GPU, 16 GiB gives Medium and 15 gives Low. MEMORY_GB replaces the
  // measured memory when the whole text is a number from 0 to 255, so "+32" counts, while "256",
  // "-1", " 16" and "" leave the measured value in place.
  const Case cases[] = {
      {"no GPU, 8 cpus, 16 GiB", {}, {8, 4, false, GpuType::None, 16, PerformanceTier::Medium}},
      {"no GPU, 4 cpus", {.logical = 4, .physical = 2}, {4, 2, false, GpuType::None, 16, PerformanceTier::Low}},
      {"empty CUDA_PATH, big machine", {.env = {{"CUDA_PATH", ""}}}, {8, 4, true, GpuType::Cuda, 16, PerformanceTier::Ultra}},
      {"CUDA_HOME, small machine", {.env = {{"CUDA_HOME", "/opt/cuda"}}, .logical = 4}, {4, 4, true, GpuType::Cuda, 16, PerformanceTier::High}},
      {"/usr/local/cuda", {.paths = {"/usr/local/cuda"}}, {8, 4, true, GpuType::Cuda, 16, PerformanceTier::Ultra}},
      {"CUDA wins over Vulkan", {.env = {{"VULKAN_SDK", "x"}, {"CUDA_PATH", "y"}}}, {8, 4, true, GpuType::Cuda, 16, PerformanceTier::Ultra}},
      {"VULKAN_SDK, 6 cpus, 12 GiB", {.env = {{"VULKAN_SDK", "/v"}}, .logical = 6, .memory = 12ULL << 30},
       {6, 4, true, GpuType::Vulkan, 12, PerformanceTier::High}},
      {"VULKAN_SDK, 5 cpus", {.env = {{"VULKAN_SDK", "/v"}}, .logical = 5, .memory = 12ULL << 30},
       {5, 4, true, GpuType::Vulkan, 12, PerformanceTier::Medium}},
      {"libvulkan.so", {.paths = {"/usr/lib/libvulkan.so"}}, {8, 4, true, GpuType::Vulkan, 16, PerformanceTier::High}},
      {"MEMORY_GB +32", {.env = {{"MEMORY_GB", "+32"}}}, {8, 4, false, GpuType::None, 32, PerformanceTier::Medium}},
      {"MEMORY_GB 0", {.env = {{"MEMORY_GB", "0"}}}, {8, 4, false, GpuType::None, 0, PerformanceTier::Low}},
      {"MEMORY_GB 256 ignored", {.env = {{"MEMORY_GB", "256"}}}, {8, 4, false, GpuType::None, 16, PerformanceTier::Medium}},
      {"MEMORY_GB -1 ignored", {.env = {{"MEMORY_GB", "-1"}}}, {8, 4, false, GpuType::None, 16, PerformanceTier::Medium}},
      {"MEMORY_GB ' 16' ignored", {.env = {{"MEMORY_GB", " 16"}}, .memory = 8ULL << 30}, {8, 4, false, GpuType::None, 8, PerformanceTier::Low}},
      {"MEMORY_GB empty ignored", {.env = {{"MEMORY_GB", ""}}}, {8, 4, false, GpuType::None, 16, PerformanceTier::Medium}},
      {"15.5 GiB rounds up", {.memory = 16'642'998'272ULL}, {8, 4, false, GpuType::None, 16, PerformanceTier::Medium}},
      {"one byte less rounds down", {.memory = 16'642'998'271ULL}, {8, 4, false, GpuType::None, 15, PerformanceTier::Low}},
      {"no memory reads as 8", {.memory = 0}, {8, 4, false, GpuType::None, 8, PerformanceTier::Low}},
      {"huge memory caps at 255", {.memory = 1ULL << 40}, {8, 4, false, GpuType::None, 255, PerformanceTier::Medium}},
      {"physical above logical", {.logical = 4, .physical = 8}, {4, 4, false, GpuType::None, 16, PerformanceTier::Low}},
      {"failed processor query", {.logical = std::nullopt, .physical = std::nullopt}, {4, 4, false, GpuType::None, 16, PerformanceTier::Low}},
      {"physical 0 becomes 1", {.physical = 0}, {8, 1, false, GpuType::None, 16, PerformanceTier::Medium}},
      {"counts cap at 255", {.logical = 1000, .physical = 600}, {255, 255, false, GpuType::None, 16, PerformanceTier::Medium}},
  };
  // The debug text carries all six fields by name, so comparing it covers the whole profile and a
  // failure shows which field differs.
  for (const auto& c : cases) EXPECT_EQ(profile_of(c.machine).debug(), c.want.debug()) << c.name;
}

TEST(HardwareProfile, IsMeasuredOnceAndPrintsInDebugForm) {
  // This profile describes the real machine running the test, so the checks below compare it with
  // itself or test limits that hold on any machine. CUDA_PATH is set after this call; a second
  // measurement could pick it up.
  const HardwareProfile& first = HardwareProfile::detect();
  ::setenv("CUDA_PATH", "/set/after/first/detect", 1);
  // The same address shows that the later call returned the stored profile rather than an equal
  // new one.
  EXPECT_EQ(&HardwareProfile::detect(), &first);
  EXPECT_EQ(HardwareProfile::detect(), first);
  ::unsetenv("CUDA_PATH");
  EXPECT_GE(first.cpu_cores, 1);
  EXPECT_LE(first.physical_cores, first.cpu_cores);

  const HardwareProfile sample{8, 4, false, GpuType::None, 16, PerformanceTier::Medium};
  EXPECT_EQ(sample.debug(),
            "HardwareProfile { cpu_cores: 8, physical_cores: 4, has_gpu_acceleration: false, gpu_type: None, memory_gb: 16, "
            "performance_tier: Medium }");
}

}  // namespace hardware_detector_test
}  // namespace
