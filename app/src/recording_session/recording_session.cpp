#include "recording_session/recording_session.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>
#include <vector>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"

namespace app_lib::recording_session {
namespace {

std::mutex slot_mutex;
std::optional<nlohmann::json> slot;

nlohmann::json recording_session_take_stopped_info() {
  auto info = stopped_info::take();
  return info ? std::move(*info) : nlohmann::json(nullptr);
}

bool no_pending_stop() { return false; }

std::vector<std::string> recording_session_take_pending_actions() { return {}; }

void recording_session_start_activity(double, std::string) {}
void recording_session_update_activity(bool, double, double) {}
void no_effect() {}
void ios_haptic(std::string) {}

}  // namespace

namespace stopped_info {
void set(nlohmann::json payload) {
  std::lock_guard lock(slot_mutex);
  slot = std::move(payload);
}

std::optional<nlohmann::json> take() {
  std::lock_guard lock(slot_mutex);
  return std::exchange(slot, std::nullopt);
}
}  // namespace stopped_info

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("recording_session_take_stopped_info", Mode::Sync, Area::Shell, recording_session_take_stopped_info));
  table.add(ipc::command("recording_session_peek_pending_stop", Mode::Sync, Area::Shell, no_pending_stop));
  table.add(ipc::command("recording_session_take_pending_stop", Mode::Sync, Area::Shell, no_pending_stop));
  table.add(ipc::command("recording_session_take_pending_actions", Mode::Sync, Area::Shell, recording_session_take_pending_actions));
  table.add(ipc::command("recording_session_start_activity", Mode::Async, Area::Shell, recording_session_start_activity, "started_at_ms", "title"));
  table.add(ipc::command("recording_session_update_activity", Mode::Async, Area::Shell, recording_session_update_activity, "paused",
                         "started_at_ms", "elapsed_seconds"));
  table.add(ipc::command("recording_session_end_activity", Mode::Async, Area::Shell, no_effect));
  table.add(ipc::command("recording_session_reactivate_audio", Mode::Async, Area::Shell, no_effect));
  table.add(ipc::command("ios_haptic", Mode::Async, Area::Shell, ios_haptic, "kind"));
}

}  // namespace app_lib::recording_session
