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

// What the window says of a dictation. It says listening only once the microphone is open (no
// word goes into a closed one), and hands-free once the chord latched, whichever of the two came
// first: Space with the chord latches before the start has opened the microphone. From the
// chord's press until then it says to hold on; a press that turns out to be a shortcut puts back
// what was there before.
struct Words {
  std::mutex mutex;
  bool open = false;
  bool latched = false;
  bool holding = false;
  // What the window said, and whether dictation wanted it, before the hold began.
  std::string before_holding = "idle";
  bool wanted_before_holding = false;
  std::string last = "idle";
  // The failure on show now (0: none); each new one has a higher number.
  std::uint64_t failure = 0;
  std::uint64_t failures = 0;
};
// The application's window state: who wants the window shown, and what it says.
struct Hud {
  std::atomic<bool> dictation_wants{false};
  std::atomic<bool> meeting_wants{false};
  Words words;
};

Hud& hud_of(shell::AppHandle& app) { return *app.state().get_or_make<Hud>(); }
Words& words(shell::AppHandle& app) { return hud_of(app).words; }

void send_state(shell::AppHandle& app, const char* state) {
  if (app.has_window(kLabel)) app.emit("dictation-hud-state", state);
}

// A new state of the window (lock held): whatever the hold or a failure said is over.
void say(shell::AppHandle& app, Words& w, const char* state) {
  w.holding = false;
  w.failure = 0;
  w.last = state;
  send_state(app, state);
}

void end_listening(shell::AppHandle& app, const char* state) {
  std::lock_guard lock(words(app).mutex);
  words(app).open = words(app).latched = false;
  say(app, words(app), state);
}

void set_meeting_hud_active(shell::AppHandle& app, bool active) {
  hud_of(app).meeting_wants.exchange(active);
  sync_visibility(app);
}

// The panel follows the pointer itself: leaving it keeps the hot rect, so the pointer can come back.
void set_dictation_hud_passthrough(bool) {}

// One part the page paints: {"x", "y", "width", "height", "radius"}, page coordinates.
struct PaintedPart {
  shell::RoundedRect shape;
};
void from_json(const nlohmann::json& in, PaintedPart& out) {
  out.shape = shell::RoundedRect{shell::WindowRect{in.at("x").get<double>(), in.at("y").get<double>(), in.at("width").get<double>(),
                                                   in.at("height").get<double>()},
                                 in.value("radius", 0.0)};
}

// Clicks on the panel reach the page; clicks beside it reach the window below. A see-through
// window would otherwise take every click on its whole area. `outline`, the parts of the panel
// the page paints (its pill, its buttons), is all a desktop without a compositing manager shows.
void set_dictation_hud_hot_rect(shell::AppHandle& app, double x, double y, double width, double height,
                                std::optional<std::vector<PaintedPart>> outline) {
  std::vector<shell::RoundedRect> drawn;
  for (const auto& part : outline.value_or(std::vector<PaintedPart>{})) drawn.push_back(part.shape);
  (void)app.set_input_area(kLabel, shell::WindowRect{x, y, width, height}, drawn);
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

void show_holding(shell::AppHandle& app) {
  {
    std::lock_guard lock(words(app).mutex);
    auto& w = words(app);
    if (w.open || w.holding) return;
    w.before_holding = w.last;
    w.wanted_before_holding = hud_of(app).dictation_wants.exchange(true);
    say(app, w, "holding");
    w.holding = true;
  }
  sync_visibility(app);
}

void end_holding(shell::AppHandle& app) {
  {
    std::lock_guard lock(words(app).mutex);
    auto& w = words(app);
    if (!w.holding) return;
    hud_of(app).dictation_wants.exchange(w.wanted_before_holding);
    const std::string before = w.before_holding;
    say(app, w, before.c_str());
  }
  sync_visibility(app);
}

void show_listening(shell::AppHandle& app) {
  hud_of(app).dictation_wants.exchange(true);
  {
    std::lock_guard lock(words(app).mutex);
    words(app).open = true;
    say(app, words(app), words(app).latched ? "listening-handsfree" : "listening");
  }
  sync_visibility(app);
}

void show_listening_handsfree(shell::AppHandle& app) {
  std::lock_guard lock(words(app).mutex);
  words(app).latched = true;
  if (words(app).open) say(app, words(app), "listening-handsfree");
}

void show_transcribing(shell::AppHandle& app) { end_listening(app, "transcribing"); }

void show_idle(shell::AppHandle& app) {
  hud_of(app).dictation_wants.exchange(true);
  end_listening(app, "idle");
  sync_visibility(app);
}

void hide(shell::AppHandle& app) {
  hud_of(app).dictation_wants.exchange(false);
  end_listening(app, "idle");
  sync_visibility(app);
}

std::uint64_t show_failure(shell::AppHandle& app, const std::string& title, const std::string& body) {
  hud_of(app).dictation_wants.exchange(true);
  std::uint64_t number = 0;
  {
    std::lock_guard lock(words(app).mutex);
    auto& w = words(app);
    w.open = w.latched = false;
    if (app.has_window(kLabel)) app.emit("dictation-failure", nlohmann::json{{"title", title}, {"body", body}});
    say(app, w, "error");
    number = w.failure = ++w.failures;
  }
  sync_visibility(app);
  return number;
}

bool showing_failure(shell::AppHandle& app, std::uint64_t number) {
  std::lock_guard lock(words(app).mutex);
  return number != 0 && words(app).failure == number;
}

void sync_visibility(shell::AppHandle& app) {
  if (!app.has_window(kLabel)) return;
  if (hud_of(app).dictation_wants.load() || hud_of(app).meeting_wants.load()) {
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
  table.add(ipc::command("set_dictation_hud_hot_rect", Mode::Async, Area::Dictation, set_dictation_hud_hot_rect, "x", "y", "width", "height", "outline"));
}

}  // namespace app_lib::dictation::hud
