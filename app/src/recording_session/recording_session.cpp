#include "recording_session/recording_session.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <mutex>
#include <utility>
#include <vector>

#include "ipc/command_kit.h"
#include "audio/recording/recording_commands.h"
#include "ipc/command_table.h"
#include "recording_session/stop_hand_over.h"
#include "shell/handed_once.h"

namespace app_lib::recording_session {
namespace {

// The last stop's "recording-stopped" payload, until a page takes it.
struct StoppedInfo : shell::HandedOnce<nlohmann::json> {};

StoppedInfo& stopped_slot(shell::AppHandle& app) { return *app.state().get_or_make<StoppedInfo>(); }

nlohmann::json recording_session_take_stopped_info(shell::AppHandle& app) {
  auto info = stopped_info::take(app);
  return info ? std::move(*info) : nlohmann::json(nullptr);
}

// A stop the back end holds for the pages: under way, or done and waiting for its meeting.
bool peek_pending_stop(shell::AppHandle& app) { return stop_hand_over::any(app); }
// Whether a held stop's back-end part is done, so that a page may finish it. The stop stays held
// until the pages let it go: a page that takes it and ends before it saved leaves it to the next.
bool take_pending_stop(shell::AppHandle& app) { return stop_hand_over::any_stopped(app); }

// With whether a recording runs now: the held stop is over, so that is another take, whose page
// state a finishing page must leave alone.
nlohmann::json recording_session_held_stop(shell::AppHandle& app) {
  auto held = stop_hand_over::oldest(app);
  if (held.is_object()) held["recording_now"] = audio::recording_commands::running_flags(app).recording.load();
  return held;
}

bool recording_session_let_go_stop(shell::AppHandle& app, std::string stop_id) {
  std::uint64_t stop = 0;
  const auto* end = stop_id.data() + stop_id.size();
  if (auto [at, ec] = std::from_chars(stop_id.data(), end, stop); ec != std::errc() || at != end) return false;
  return stop_hand_over::let_go(app, stop);
}

std::vector<std::string> recording_session_take_pending_actions() { return {}; }

void recording_session_start_activity(double, std::string) {}
void recording_session_update_activity(bool, double, double) {}
void no_effect() {}
void ios_haptic(std::string) {}

}  // namespace

namespace stopped_info {
void set(shell::AppHandle& app, nlohmann::json payload) {
  stopped_slot(app).put(std::move(payload));
}

std::optional<nlohmann::json> take(shell::AppHandle& app) {
  return stopped_slot(app).take();
}
}  // namespace stopped_info

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("recording_session_take_stopped_info", Mode::Sync, Area::Shell, recording_session_take_stopped_info));
  table.add(ipc::command("recording_session_peek_pending_stop", Mode::Sync, Area::Shell, peek_pending_stop));
  table.add(ipc::command("recording_session_take_pending_stop", Mode::Sync, Area::Shell, take_pending_stop));
  table.add(ipc::command("recording_session_held_stop", Mode::Sync, Area::Shell, recording_session_held_stop));
  table.add(ipc::command("recording_session_let_go_stop", Mode::Sync, Area::Shell, recording_session_let_go_stop, "stop_id"));
  table.add(ipc::command("recording_session_take_pending_actions", Mode::Sync, Area::Shell, recording_session_take_pending_actions));
  table.add(ipc::command("recording_session_start_activity", Mode::Async, Area::Shell, recording_session_start_activity, "started_at_ms", "title"));
  table.add(ipc::command("recording_session_update_activity", Mode::Async, Area::Shell, recording_session_update_activity, "paused",
                         "started_at_ms", "elapsed_seconds"));
  table.add(ipc::command("recording_session_end_activity", Mode::Async, Area::Shell, no_effect));
  table.add(ipc::command("recording_session_reactivate_audio", Mode::Async, Area::Shell, no_effect));
  table.add(ipc::command("ios_haptic", Mode::Async, Area::Shell, ios_haptic, "kind"));
}

}  // namespace app_lib::recording_session
