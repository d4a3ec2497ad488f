#include "audio/capture/simple_level_monitor.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

#include "audio/capture/audio_levels.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "text/quoted.h"

namespace app_lib::audio::simple_level_monitor {

namespace {
constexpr auto kTarget = "app_lib::audio::simple_level_monitor";
constexpr auto kAppTarget = "app_lib";
}  // namespace

namespace {
// One application's level meter: the flag and the monitor over it.
struct AppLevels {
  std::atomic<bool> flag{false};
  LevelMonitor monitor{flag};
};

std::shared_ptr<AppLevels> app_levels(shell::AppHandle& app) { return app.state().get_or_make<AppLevels>(); }
}  // namespace

LevelSeams LevelSeams::for_app(shell::AppHandle& app) {
  return LevelSeams{
      brisel_core::sync::system_clock(),
      // The ticks run on the process's clock, which may outlive the application: through its link,
      // and once it has ended the emission fails, which ends the ticks.
      [link = app.link()](const nlohmann::json& payload) {
        if (!link.run([&](shell::AppHandle& a) { a.emit("audio-levels", payload); })) throw std::runtime_error("the application has ended");
      },
      app_levels(app),
  };
}

// Adds 0.1 step by step as tick() does, so that rounding matches too. Tick 1 gives about 0.08,
// tick 16 about 0.8, and n of 0 or less gives 0.
float level_at_tick(int n) {
  float phase = 0.0f;
  for (int i = 0; i < n; ++i) phase += 0.1f;
  return std::fabs(std::sin(phase)) * 0.8f;
}

// The task ends when its last tick lets go of it, also when a timer is dropped unrun (the run
// time shutting down), so a later start never waits for a task that cannot end.
struct LevelMonitor::Task {
  // Not owned: the monitor must outlive its tasks, since the destructor calls into it.
  LevelMonitor* owner;
  std::vector<std::string> names;
  LevelSeams seams;
  float phase = 0.0f;
  ~Task() { owner->ended(); }
};

void LevelMonitor::start(std::vector<std::string> names, LevelSeams seams) {
  brisel_core::log::info(kTarget, "Starting simplified audio level monitoring for devices: {}", brisel_core::text::debug_list(names));
  flag_.store(false);
  // A task still running ends within one tick: its wait plus one emission.
  seams.clock->sleep_for(kTick);
  {
    std::unique_lock lock(mutex_);
    // Waiting and counting the new task happen under one lock, so two starts cannot both see zero
    // and go on.
    idle_.wait(lock, [&] { return running_ == 0; });
    ++running_;
  }
  flag_.store(true);
  auto task = std::make_shared<Task>(this, std::move(names), std::move(seams));
  task->seams.clock->after(kTick, [this, task] { tick(task); });
}

void LevelMonitor::tick(std::shared_ptr<Task> task) {
  task->phase += 0.1f;
  const float level = std::fabs(std::sin(task->phase)) * 0.8f;
  std::vector<pipeline::AudioLevelData> levels;
  levels.reserve(task->names.size());
  for (const auto& name : task->names) levels.push_back({name, level});
  try {
    task->seams.emit(pipeline::AudioLevelUpdate::now(std::move(levels)).to_json());
  } catch (const std::exception& e) {
    // A failed emission ends the task: no further timer is armed.
    brisel_core::log::error(kTarget, "Failed to emit audio levels: {}", e.what());
    return;
  }
  // Checked after the emission, so a tick already due when stop() is called still sends one
  // payload.
  if (!flag_.load()) return;
  task->seams.clock->after(kTick, [this, task] { tick(task); });
}

void LevelMonitor::ended() {
  brisel_core::log::info(kTarget, "Audio level monitoring task ended");
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  idle_.notify_all();
}

void LevelMonitor::stop() {
  brisel_core::log::info(kTarget, "Stopping simplified audio level monitoring");
  flag_.store(false);
}

bool is_monitoring(shell::AppHandle& app) { return app_levels(app)->monitor.is_monitoring(); }

namespace {

void start_audio_level_monitoring(shell::AppHandle& app, std::vector<std::string> device_names) {
  brisel_core::log::info(kAppTarget, "Starting audio level monitoring for devices: {}", brisel_core::text::debug_list(device_names));
  app_levels(app)->monitor.start(std::move(device_names), LevelSeams::for_app(app));
}

void stop_audio_level_monitoring(shell::AppHandle& app) {
  brisel_core::log::info(kAppTarget, "Stopping audio level monitoring");
  app_levels(app)->monitor.stop();
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("start_audio_level_monitoring", ipc::Mode::Async, ipc::Area::Audio, start_audio_level_monitoring, "deviceNames"));
  table.add(ipc::command("stop_audio_level_monitoring", ipc::Mode::Async, ipc::Area::Audio, stop_audio_level_monitoring));
}

}  // namespace app_lib::audio::simple_level_monitor
