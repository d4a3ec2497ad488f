/*
 * Keeps the tray's menu, image and tooltip in step with the recording and turns menu choices into
 * actions. A recording choice enters at on_menu_event and ends in a task on the blocking pool that
 * makes the recording call, with an intermediate state shown meanwhile. A refresh runs the other
 * way: it reads the recording and the model readiness on the calling thread, then hands the look
 * and a freshly built menu to the main thread. When a pause, resume or stop fails, its task
 * refreshes, so the intermediate state gives way to the real one. The icon is looked up by id in
 * the managed TrayRegistry at each change, so install_tray has to register it before a change can
 * show.
 */
#include "tray/desktop.h"

#include <ctime>
#include <future>

#include <nlohmann/json.hpp>

#include "preferences/app_preferences.h"
#include "log/log.h"
#include "preferences/onboarding.h"
#include "parakeet_engine/commands.h"
#include "audio/recording/held_audio.h"
#include "recording_session/recording_control.h"
#include "shell/page_moves.h"
#include "shell/desktop.h"
#include "tray/menu_bar_icon.h"

namespace app_lib::tray::desktop {
namespace {

constexpr auto kTarget = "app_lib::tray::desktop";
constexpr auto kMissingTray = "Tray: Could not find tray with id 'main-tray'";
constexpr auto kIdleTooltip = "Brisel";
constexpr auto kRecordingTooltip = "Brisel: click to stop recording";
constexpr auto kMain = "main";
// How long a task waits for the main thread to apply a change before going on without it.
constexpr auto kMainThreadWait = std::chrono::seconds(5);
constexpr auto kRefreshDelay = std::chrono::milliseconds(100);

std::shared_ptr<TrayRegistry> registry(shell::AppHandle& app) { return app.state().get<TrayRegistry>(); }

// Null both before a registry is managed and while it holds no icon under kTrayId, so callers have
// to check the result.
std::shared_ptr<TrayIcon> find_icon(shell::AppHandle& app) {
  auto trays = registry(app);
  return trays ? trays->find(kTrayId) : nullptr;
}

// Falls back to the default neighbours while no registry is managed. Otherwise the reference
// points into the registry and outlives the local pointer, so it relies on the managed state
// keeping that registry.
const TrayDeps& deps(shell::AppHandle& app) {
  static const TrayDeps defaults = TrayDeps::defaults();
  auto trays = registry(app);
  return trays ? trays->deps() : defaults;
}

std::string outcome_text(const std::expected<void, std::string>& outcome) { return outcome ? "Ok" : "Err(" + outcome.error() + ")"; }

// Tray changes are the main thread's. A task waits for them, so that what it logs afterwards has
// happened; the main thread itself does them in place. `work` owns what it uses: after a wait
// that gave up it may still run. The result is absent when the wait gave up.
template <typename F>
auto on_main_and_wait(shell::AppHandle& app, F work) -> std::optional<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  // In place on the main thread: a closure queued there could not start before this call returned,
  // so the wait would run its full 5 s for nothing.
  if (app.on_main_thread()) return work();
  // Shared with the queued closure, which may set the result after a timeout has already ended
  // this call.
  auto done = std::make_shared<std::promise<Result>>();
  auto finished = done->get_future();
  app.run_on_main([work = std::move(work), done]() mutable { done->set_value(work()); });
  if (finished.wait_for(kMainThreadWait) != std::future_status::ready) return std::nullopt;
  try {
    return finished.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the main loop ended without running it
  }
}

// Touches the icon directly, so it belongs on the main thread; apply_recording_look takes it
// there. Stopping, for example, still gets the recording image and tooltip, while Starting gets
// the idle ones.
void apply_look_to(TrayIcon& icon, RecordingState state) {
  const bool recording_look = has_recording_look(state);
  // An image that does not decode leaves the current one.
  icon.set_image(recording_look ? TrayImage::Recording : TrayImage::Idle);
  (void)icon.set_tooltip(recording_look ? kRecordingTooltip : kIdleTooltip);
}

// Yields only Stopped, Recording or Paused. The other states exist just while a tray action is
// under way, so a refresh replaces them with one of these three.
RecordingState current_recording_state(shell::AppHandle& app) {
  const RecordingCalls& calls = recording_calls(app);
  const bool recording = calls.is_recording(app);
  brisel_core::log::info(kTarget, "Tray: get_current_recording_state - is_recording: {}", recording);
  RecordingState state = RecordingState::Stopped;
  if (!recording) {
    brisel_core::log::info(kTarget, "Tray: Recording state is Stopped");
  } else {
    const bool paused = calls.is_paused(app);
    brisel_core::log::info(kTarget, "Tray: is_paused: {}", paused);
    if (paused) {
      brisel_core::log::info(kTarget, "Tray: Recording state is Paused");
      state = RecordingState::Paused;
    } else {
      brisel_core::log::info(kTarget, "Tray: Recording state is Recording");
      state = RecordingState::Recording;
    }
  }
  brisel_core::log::info(kTarget, "Tray: Current recording state: {}", state_name(state));
  return state;
}

// Leans towards letting the user record: finished onboarding, or a status that cannot be read,
// gives true without asking about models. Only unfinished onboarding makes the answer depend on
// the models, and there a failed check counts as not ready.
bool can_record(shell::AppHandle& app) {
  const TrayDeps& d = deps(app);
  bool ready = true;
  auto onboarded = d.onboarding_completed(app);
  if (!onboarded) {
    brisel_core::log::warn(kTarget, "Tray: Failed to load onboarding status: {}, assuming complete", onboarded.error());
  } else if (!*onboarded) {
    auto models = d.parakeet_has_available_models(app);
    if (!models) {
      brisel_core::log::warn(kTarget, "Tray: Failed to check Parakeet models: {}, assuming not ready", models.error());
      ready = false;
    } else {
      ready = *models;
    }
  }
  brisel_core::log::info(kTarget, "Tray: can_record: {}", ready);
  return ready;
}

// The stop of a recording from the tray. `prefix` starts its log texts ("Tray: " or "Tray toggle: ").
void run_stop(shell::AppHandle& app, const std::string& prefix) {
  // Without a data folder there is no save path and the stop is not attempted. The recording may
  // still run, so the refresh takes back the Stopping look that was set before this call.
  auto data_dir = app.app_data_dir();
  if (!data_dir) {
    brisel_core::log::error(kTarget, "Failed to get app data dir: {}", data_dir.error());
    return update_tray_menu_async(app);
  }
  // The time stamp makes the name, for example "recording-2031-04-09T08-05-30.wav"; dashes stand
  // in the time where colons would be, which some file systems refuse in names.
  const std::string save_path = (*data_dir / ("recording-" + deps(app).local_time_stamp() + ".wav")).string();
  if (auto stopped = recording_calls(app).stop(app, save_path); !stopped) {
    brisel_core::log::error(kTarget, "{}Failed to stop recording: {}", prefix, stopped.error());
    // Back from Stopping to whatever the recording really is.
    return update_tray_menu_async(app);
  }
  brisel_core::log::info(kTarget, "{}Recording stopped successfully", prefix);
  // The stop refreshes the tray itself.
  app.emit("recording-stop-complete", true);
}

void stop_task(shell::AppHandle& app) {
  brisel_core::log::info(kTarget, "Tray: Stopping recording...");
  run_stop(app, "Tray: ");
}

void pause_task(shell::AppHandle& app) {
  // Only a failure refreshes the tray here: it takes back the Pausing menu that on_menu_event set
  // before starting this task.
  if (auto paused = recording_calls(app).pause(app); !paused) {
    brisel_core::log::error(kTarget, "Failed to pause recording from tray: {}", paused.error());
    return update_tray_menu_async(app);
  }
  brisel_core::log::info(kTarget, "Recording paused from tray");
}

void resume_task(shell::AppHandle& app) {
  if (auto resumed = recording_calls(app).resume(app); !resumed) {
    brisel_core::log::error(kTarget, "Failed to resume recording from tray: {}", resumed.error());
    return update_tray_menu_async(app);
  }
  brisel_core::log::info(kTarget, "Recording resumed from tray");
}

void toggle_task(shell::AppHandle& app) {
  // Asks the recording itself and does not trust the menu line that was clicked: the menu may be
  // older than the state, and a "Start Recording" click during a recording then stops it.
  if (recording_calls(app).is_recording(app)) {
    set_tray_state(app, RecordingState::Stopping);
    brisel_core::log::info(kTarget, "Tray toggle: Stopping recording...");
    return run_stop(app, "Tray toggle: ");
  }
  set_tray_state(app, RecordingState::Starting);
  brisel_core::log::info(kTarget, "Emitting start recording event from tray");
  // The tray starts no recording itself: the home page does, as for its own record control, when
  // it finds this key. The recording area then refreshes the tray, also after a failed start.
  if (app.has_window(kMain)) {
    // The key goes in before the page change. Session storage survives a move within the same
    // window and origin, whereas a key set afterwards could come too late for the home page's
    // look.
    app.evaluate_script(kMain, "sessionStorage.setItem('autoStartRecording', 'true')");
    app.evaluate_script(kMain, "window.location.assign('/')");
  }
}

// Takes a plain function, so nothing of the caller can be captured, and the task gets its handle
// from the link rather than from the caller's reference.
void spawn(shell::AppHandle& app, void (*task)(shell::AppHandle&)) {
  app.link().spawn_blocking([task](shell::AppHandle& app) { task(app); });
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant form, because stops run on pool threads and std::localtime may share one static
  // buffer between threads.
  localtime_r(&now, &local);
  // A text such as "2031-04-09T08-05-30" takes 19 characters and the closing null, so 32 bytes
  // leave room.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%S", &local);
  return text;
}

}  // namespace

std::string_view state_name(RecordingState state) {
  switch (state) {
    case RecordingState::Stopped: return "Stopped";
    case RecordingState::Starting: return "Starting";
    case RecordingState::Recording: return "Recording";
    case RecordingState::Pausing: return "Pausing";
    case RecordingState::Paused: return "Paused";
    case RecordingState::Resuming: return "Resuming";
    case RecordingState::Stopping: return "Stopping";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new state is left without a name.
  return "Stopped";
}

// Rests on the order of the enumerators: Starting (1) is below Recording (2) and looks idle, while
// Pausing to Stopping (3 to 6) look like recording. A new state has to be placed with this in
// mind.
bool has_recording_look(RecordingState state) { return state >= RecordingState::Recording; }

// The ids given here must match the ones on_menu_event compares, since it ignores an unknown id
// and the line would do nothing. Paused with `can_record` true, for example, gives eight entries:
// Resume, Stop, a separator, three window lines, a separator and Quit.
Menu build_menu(RecordingState state, bool can_record) {
  auto item = [](std::string label, const char* id) { return MenuItem{std::move(label), std::string(id)}; };
  auto line = [](std::string label) { return MenuItem{std::move(label), std::nullopt}; };
  const MenuItem stop = item("\u23F9 Stop Recording", "stop_recording");
  Menu menu;
  // The state is not looked at in this case: the download line stands in for all recording lines,
  // Stop included.
  if (!can_record) {
    menu.push_back(line("\u23F3 Downloading transcription model..."));
  } else {
    switch (state) {
      case RecordingState::Stopped: menu.push_back(item("Start Recording", "toggle_recording")); break;
      case RecordingState::Starting: menu.push_back(line("\U0001F504 Starting Recording...")); break;
      case RecordingState::Recording: menu.insert(menu.end(), {item("\u23F8 Pause Recording", "pause_recording"), stop}); break;
      case RecordingState::Pausing: menu.insert(menu.end(), {line("\u23F8 Pausing..."), stop}); break;
      case RecordingState::Paused: menu.insert(menu.end(), {item("\u25B6 Resume Recording", "resume_recording"), stop}); break;
      case RecordingState::Resuming: menu.insert(menu.end(), {line("\u25B6 Resuming..."), stop}); break;
      case RecordingState::Stopping: menu.push_back(line("\u23F9 Stopping...")); break;
    }
  }
  const MenuItem separator{"", std::nullopt, true};
  menu.insert(menu.end(), {separator, item("Open Main Window", "open_window"), item("Settings", "settings"),
                           item("Check for Updates", "check_updates"), separator, item("Quit", "quit")});
  return menu;
}

TrayDeps TrayDeps::defaults() {
  return TrayDeps{
      .onboarding_completed = [](shell::AppHandle& app) -> std::expected<bool, std::string> {
        return onboarding::load_onboarding_status(app).completed;
      },
      .parakeet_has_available_models = parakeet_engine::commands::parakeet_has_available_models,
      .local_time_stamp = local_time_text,
  };
}

void TrayRegistry::add(std::string id, std::shared_ptr<TrayIcon> icon) {
  std::lock_guard lock(mutex_);
  // A second icon under the same id replaces the first; the registry then drops its share of the
  // old one.
  icons_[std::move(id)] = std::move(icon);
}

// Hands out a shared pointer, so the icon stays alive for the caller after the lock is released,
// even if another one replaces it.
std::shared_ptr<TrayIcon> TrayRegistry::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : it->second;
}

std::expected<void, std::string> create_tray(shell::AppHandle& app) {
  auto icon = app.desktop()->make_tray_icon();
  if (!icon) return std::unexpected(icon.error());
  return install_tray(app, std::move(*icon));
}

std::expected<void, std::string> install_tray(shell::AppHandle& app, std::shared_ptr<TrayIcon> icon) {
  auto trays = registry(app);
  if (!trays) {
    // Another registration between the look and this one wins; either way one registry is used.
    (void)app.state().manage(std::make_shared<TrayRegistry>());
    trays = registry(app);
  }
  // The closure holds its own share of the icon, as it may run after the wait has given up. The
  // menu comes first because its failure ends the set-up; tooltip and visibility failures are
  // ignored. The Stopped menu is a placeholder until the refresh below reads the real state.
  auto made = on_main_and_wait(app, [&app, icon]() -> std::expected<void, std::string> {
    if (auto menu = icon->set_menu(build_menu(RecordingState::Stopped, true)); !menu) return menu;
    (void)icon->set_tooltip(kIdleTooltip);
    icon->set_image(TrayImage::Idle);
    if (!menu_bar_icon_enabled(app)) (void)icon->set_visible(false);
    return {};
  });
  // Two layers of result: the outer one is empty when the main thread did not answer in time, the
  // inner one carries the error of setting the menu.
  if (!made) return std::unexpected(std::string("the main thread did not answer"));
  if (!*made) return *made;
  // Registered only after the set-up succeeded, so find_icon never returns an icon whose first
  // menu failed.
  trays->add(kTrayId, icon);
  update_tray_menu(app);
  return {};
}

void update_tray_menu(shell::AppHandle& app) {
  // The timer callback only passes the work on, because the refresh blocks while it waits for the
  // main thread. It holds the link rather than the handle, since it runs after this call has
  // returned.
  app.runtime().after(kRefreshDelay, [link = app.link()] { link.spawn_blocking([](shell::AppHandle& a) { update_tray_menu_async(a); }); });
}

// Blocks despite its name: off the main thread it waits twice, for the look and for the menu, up
// to 5 s each.
void update_tray_menu_async(shell::AppHandle& app) {
  brisel_core::log::info(kTarget, "Tray: update_tray_menu_async called");
  // Read once and used for both look and menu, so the two agree even if the recording changes in
  // between.
  const RecordingState state = current_recording_state(app);
  const bool ready = can_record(app);
  apply_recording_look(app, state);
  // The menu is built in the capture, on the calling thread, so the main thread only applies it.
  // The closure returns a bool because on_main_and_wait needs a value to pass back.
  on_main_and_wait(app, [&app, menu = build_menu(state, ready)] {
    auto icon = find_icon(app);
    if (!icon) {
      brisel_core::log::warn(kTarget, "{}", kMissingTray);
      return false;
    }
    auto updated = icon->set_menu(menu);
    if (!updated) brisel_core::log::error(kTarget, "Tray: Failed to build menu");
    brisel_core::log::info(kTarget, "Tray: Menu update result: {}", outcome_text(updated));
    return updated.has_value();
  });
}

void set_tray_state(shell::AppHandle& app, RecordingState state) {
  brisel_core::log::info(kTarget, "Tray: Setting intermediate state: {}", state_name(state));
  // The look goes first, so a menu that fails still leaves the new look.
  apply_recording_look(app, state);
  // Readiness is not asked and counts as true; otherwise the download line could hide the state
  // being shown.
  on_main_and_wait(app, [&app, menu = build_menu(state, true)] {
    auto icon = find_icon(app);
    if (!icon) {
      brisel_core::log::warn(kTarget, "{}", kMissingTray);
      return false;
    }
    auto updated = icon->set_menu(menu);
    if (!updated) {
      brisel_core::log::error(kTarget, "Tray: Failed to build menu for intermediate state");
      return false;
    }
    brisel_core::log::info(kTarget, "Tray: Intermediate state menu update result: {}", outcome_text(updated));
    return true;
  });
}

void apply_recording_look(shell::AppHandle& app, RecordingState state) {
  on_main_and_wait(app, [&app, state] {
    // A missing icon passes silently here; update_tray_menu_async and set_tray_state log it in
    // their menu step.
    auto icon = find_icon(app);
    if (icon) apply_look_to(*icon, state);
    return icon != nullptr;
  });
}

std::expected<void, std::string> apply_menu_bar_icon(shell::AppHandle& app, bool visible) {
  auto applied = on_main_and_wait(app, [&app, visible]() -> std::expected<void, std::string> {
    // No icon counts as success, since the program may run without a tray and there is then
    // nothing to show or hide.
    if (auto icon = find_icon(app)) return icon->set_visible(visible);
    return {};
  });
  if (!applied) return std::unexpected(std::string("the main thread did not answer"));
  return *applied;
}

void focus_main_window(shell::AppHandle& app) {
  if (!app.has_window(kMain)) return brisel_core::log::warn(kTarget, "Could not find main window");
  // Un-minimises, shows and focuses the window; then the page learns it has the focus.
  app.focus_main_window();
  if (!app.evaluate_script(kMain, "window.focus()")) brisel_core::log::error(kTarget, "Failed to focus main webview: {}", "the window has gone");
}

// Unlike stop_recording_handler it starts no task and brings no window forward, so the caller
// itself waits for the stop.
void stop_recording_now(shell::AppHandle& app) {
  set_tray_state(app, RecordingState::Stopping);
  run_stop(app, "Window without pages: ");
}

void stop_recording_handler(shell::AppHandle& app) {
  // Set before the task starts: the other way round, a stop that failed quickly could refresh the
  // tray first and then have Stopping put over the real state.
  set_tray_state(app, RecordingState::Stopping);
  focus_main_window(app);
  spawn(app, stop_task);
}

// Runs on the main thread, so an intermediate state is applied in place before the handler goes
// on. The recording calls go to the blocking pool to keep the main thread free for the tray
// changes those tasks wait for.
void on_menu_event(shell::AppHandle& app, std::string_view id) {
  if (id == "quit") {
    // A running recording is not stopped: its checkpoints stay for recovery. Audio of a stopped
    // one that no disk took yet would be lost: that is asked first.
    audio::held_audio::quit(app);
  } else if (id == "settings") {
    focus_main_window(app);
    // Within the pages: a reload during a recording would drop what its page holds.
    if (app.has_window(kMain)) app.evaluate_script(kMain, shell::in_page_move_script("'/settings'"));
  } else if (id == "open_window") {
    focus_main_window(app);
  } else if (id == "check_updates") {
    focus_main_window(app);
    if (app.has_window(kMain)) app.evaluate_script(kMain, "window.dispatchEvent(new CustomEvent('check-updates-from-tray'))");
  } else if (id == "stop_recording") {
    stop_recording_handler(app);
  } else if (id == "pause_recording") {
    set_tray_state(app, RecordingState::Pausing);
    spawn(app, pause_task);
  } else if (id == "resume_recording") {
    set_tray_state(app, RecordingState::Resuming);
    spawn(app, resume_task);
  } else if (id == "toggle_recording") {
    // No intermediate state yet: whether this is a start or a stop is known only once toggle_task
    // has asked the recording, and it then sets Starting or Stopping itself.
    focus_main_window(app);
    spawn(app, toggle_task);
  }
}

}  // namespace app_lib::tray::desktop
