#include "dictation/hud.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "context/app_config.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"

namespace app_lib::dictation::hud {
namespace {

constexpr auto kTarget = "app_lib::dictation::hud";
constexpr double kWidth = context::kDictationHudWindow.width;
constexpr double kHeight = context::kDictationHudWindow.height;

std::atomic<bool> DICTATION_WANTS_HUD{false};
std::atomic<bool> MEETING_WANTS_HUD{false};

// What the window says of a dictation. It says listening only once the microphone is open (no
// word goes into a closed one), and hands-free once the chord latched, whichever of the two came
// first: Space with the chord latches before the start has opened the microphone.
struct Listening {
  std::mutex mutex;
  bool open = false;
  bool latched = false;
};
Listening& LISTENING() {
  static Listening l;
  return l;
}
void end_listening() {
  std::lock_guard lock(LISTENING().mutex);
  LISTENING().open = LISTENING().latched = false;
}

void send_state(shell::AppHandle& app, const char* state) {
  if (app.has_window(kLabel)) app.emit("dictation-hud-state", state);
}

void set_meeting_hud_active(shell::AppHandle& app, bool active) {
  MEETING_WANTS_HUD.exchange(active);
  sync_visibility(app);
}

// The panel follows the pointer itself: leaving it keeps the hot rect, so the pointer can come back.
void set_dictation_hud_passthrough(bool) {}

// Clicks on the panel reach the page; clicks beside it reach the window below. A see-through
// window would otherwise take every click on its whole area.
void set_dictation_hud_hot_rect(shell::AppHandle& app, double x, double y, double width, double height) {
  (void)app.set_input_area(kLabel, shell::WindowRect{x, y, width, height});
}

}  // namespace

shell::WindowPoint placement(const shell::MonitorInfo& m) {
  const double s = m.scale;
  const double x = m.x / s + (m.width / s - kWidth) * 0.5;
  const double y = m.work_height != 0 ? (m.work_y + m.work_height) / s - kHeight - 6 : (m.y + m.height) / s - kHeight - 54;
  return {x, y};
}

void create_hud_window(shell::AppHandle& app) {
  // At once on the main thread, so that a show right after start-up finds the window.
  auto create = [&app] {
    if (app.has_window(kLabel)) return;
    std::optional<shell::WindowPoint> position;
    if (auto monitor = app.primary_monitor(); monitor && monitor->scale > 0) position = placement(*monitor);
    if (auto created = app.create_window(context::kDictationHudWindow, position); !created) {
      brisel_core::log::warn(kTarget, "Dictation: failed to create HUD window: {}", created.error());
      return;
    }
    (void)app.set_input_area(kLabel, shell::WindowRect{});
    brisel_core::log::info(kTarget, "Dictation: HUD window created");
  };
  if (app.on_main_thread()) {
    create();
  } else {
    app.run_on_main(create);
  }
}

void show_listening(shell::AppHandle& app) {
  DICTATION_WANTS_HUD.exchange(true);
  {
    std::lock_guard lock(LISTENING().mutex);
    LISTENING().open = true;
    send_state(app, LISTENING().latched ? "listening-handsfree" : "listening");
  }
  sync_visibility(app);
}

void show_listening_handsfree(shell::AppHandle& app) {
  std::lock_guard lock(LISTENING().mutex);
  LISTENING().latched = true;
  if (LISTENING().open) send_state(app, "listening-handsfree");
}

void show_transcribing(shell::AppHandle& app) {
  end_listening();
  send_state(app, "transcribing");
}

void show_idle(shell::AppHandle& app) {
  end_listening();
  DICTATION_WANTS_HUD.exchange(true);
  send_state(app, "idle");
  sync_visibility(app);
}

void hide(shell::AppHandle& app) {
  end_listening();
  DICTATION_WANTS_HUD.exchange(false);
  send_state(app, "idle");
  sync_visibility(app);
}

void sync_visibility(shell::AppHandle& app) {
  if (!app.has_window(kLabel)) return;
  if (DICTATION_WANTS_HUD.load() || MEETING_WANTS_HUD.load()) {
    (void)app.show_window(kLabel);
  } else {
    (void)app.hide_window(kLabel);
  }
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("set_meeting_hud_active", Mode::Async, Area::Dictation, set_meeting_hud_active, "active"));
  table.add(ipc::command("set_dictation_hud_passthrough", Mode::Async, Area::Dictation, set_dictation_hud_passthrough, "passthrough"));
  table.add(ipc::command("set_dictation_hud_hot_rect", Mode::Async, Area::Dictation, set_dictation_hud_hot_rect, "x", "y", "width", "height"));
}

}  // namespace app_lib::dictation::hud
