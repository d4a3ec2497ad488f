// The application handle that commands, tasks and hooks receive: the run time, the managed
// state, events, the per-user folders and, when a desktop is running, its windows.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_config.h"
#include "shell/event_bus.h"
#include "shell/managed_state.h"
#include "shell/runtime.h"
#include "sync/cancel_token.h"

namespace app_lib::shell {

class Desktop;

// A monitor in physical pixels: its whole area, its work area (without panels) and its scale.
struct MonitorInfo {
  double x = 0, y = 0, width = 0, height = 0;
  double work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  double scale = 1;
};
// A window position or area in logical points.
struct WindowPoint {
  double x = 0, y = 0;
};
struct WindowRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// A rectangle with rounded corners of `radius`, in the window's logical pixels: what a page paints
// for a pill or a circle.
struct RoundedRect {
  WindowRect rect;
  double radius = 0;
};

// The desktop's windows as the back end reaches them. Implemented by the GTK shell; absent in
// tests that run without a display. Every function may be called from any thread: the host
// carries the window work out on the main thread and never waits for it there.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Queues `fn` to run on the main thread and returns at once.
  virtual void run_on_main(Task fn) = 0;
  // Whether the calling thread is the main thread.
  virtual bool on_main_thread() const = 0;
  // Shows the main window, restores it when minimised and brings it to the front.
  virtual void focus_main_window() = 0;
  // Hides the window with that label; an error when there is no such window.
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
  // Runs a script in the page of the window with that label; false when there is no such window.
  virtual bool evaluate_script(std::string_view label, std::string script) = 0;
  // Ends the event loop; the exit clean-up runs, then the process ends with `code`.
  virtual void exit(int code) = 0;

  // Whether a window with that label exists.
  virtual bool has_window(std::string_view) const { return false; }
  // Whether the window with that label is shown (not hidden); an error when there is no such
  // window or the desktop cannot tell.
  virtual std::expected<bool, std::string> is_window_visible(std::string_view label) const {
    return std::unexpected("no window is labelled " + std::string(label));
  }
  // Minimises the window with that label; an error when there is no such window.
  virtual std::expected<void, std::string> minimize_window(std::string_view label) {
    return std::unexpected("no window is labelled " + std::string(label));
  }
  // Gives the window a light ("light") or dark ("dark") look, or lets it follow the desktop (any
  // other text); an error when there is no such window.
  virtual std::expected<void, std::string> set_window_theme(std::string_view label, std::string_view) {
    return std::unexpected("no window is labelled " + std::string(label));
  }
  // Lists the application's windows in the taskbar, or keeps them out of it (the tray stays).
  virtual std::expected<void, std::string> set_taskbar_visible(bool) { return std::unexpected(std::string("no taskbar")); }
  // The toolkit's window with that label (a GtkWindow*), or null. Main thread only: for the few
  // areas that put widgets of their own into a window, such as the menu bar.
  virtual void* native_window(std::string_view) { return nullptr; }
  // Builds a window with its page from `config`, at `position` or where the desktop puts it.
  // Main thread only; the error says why it could not be built.
  virtual std::expected<void, std::string> create_window(const context::WindowConfig&, std::optional<WindowPoint>) {
    return std::unexpected(std::string("this desktop cannot create windows"));
  }
  // The primary monitor, or none. Main thread only.
  virtual std::optional<MonitorInfo> primary_monitor() { return std::nullopt; }
  // Shows the window with that label without giving it the focus; an error when there is none.
  virtual std::expected<void, std::string> show_window(std::string_view label) {
    return std::unexpected("no window is labelled " + std::string(label));
  }
  // Lets only `area` of the window take pointer input (clicks elsewhere reach what is below); an
  // empty area lets every click through. `drawn` are the parts of it the page paints, which alone
  // a see-through window shows where no compositing manager blends it (none: the whole area). An
  // error when there is no such window.
  virtual std::expected<void, std::string> set_input_area(std::string_view label, WindowRect, const std::vector<RoundedRect>& /*drawn*/) {
    return std::unexpected("no window is labelled " + std::string(label));
  }
};

// The per-user folders, named after the application identifier.
struct AppPaths {
  // From XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME and HOME, as the desktop defines them.
  static AppPaths from_environment();

  using Folder = std::expected<std::filesystem::path, std::string>;
  Folder data = std::unexpected(std::string("no data folder"));
  Folder cache = std::unexpected(std::string("no cache folder"));
  Folder config = std::unexpected(std::string("no configuration folder"));
  // Files shipped with the program (templates and the like), beside the executable.
  Folder resources = std::unexpected(std::string("no resource folder"));
};

class AppHandle;

// Reaches an application from work that may outlive it: a timer on a clock the application does
// not own, a worker another part keeps. Once the application has ended, its work is let go unrun.
// Copies reach the same application; any thread may use one.
class AppLink {
 public:
  // Runs `work` with the application on its blocking pool. False, and `work` let go unrun, once
  // the application has ended; work queued before the end and started after it is let go too. The
  // end waits for work already running.
  bool spawn_blocking(std::move_only_function<void(AppHandle&)> work) const;
  // Runs `work` with the application here, on the calling thread, counted as its running work;
  // false, and `work` not run, once the application has ended.
  bool run(const std::function<void(AppHandle&)>& work) const;
  // Whether the application has not ended yet.
  bool alive() const;

  struct Life;

 private:
  friend class AppHandle;
  explicit AppLink(std::shared_ptr<Life> life) : life_(std::move(life)) {}
  std::shared_ptr<Life> life_;
};

// What commands, tasks and hooks receive. Every member may be used from any thread.
class AppHandle {
 public:
  AppHandle(Runtime& runtime, AppPaths paths);
  // Ends the application's links: cancels `ending()`, then waits for their work that runs.
  ~AppHandle();
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  // For work that may outlive this handle (a timer, a worker kept elsewhere): never a bare
  // reference to it.
  AppLink link() const { return AppLink(life_); }
  // Cancelled when the application's end begins, before it waits for its links' running work:
  // long work (a child process, a download) watches it and ends promptly, writing nothing more.
  const std::shared_ptr<brisel_core::sync::CancelToken>& ending() const { return ending_; }

  Runtime& runtime() { return runtime_; }
  ManagedState& state() { return state_; }
  EventBus& events() { return events_; }
  // Sends an event to every window's page and every back-end listener.
  void emit(std::string_view name, const nlohmann::json& payload) { events_.emit(name, payload); }

  std::expected<std::filesystem::path, std::string> app_data_dir() const { return paths_.data; }
  std::expected<std::filesystem::path, std::string> app_cache_dir() const { return paths_.cache; }
  std::expected<std::filesystem::path, std::string> app_config_dir() const { return paths_.config; }
  std::expected<std::filesystem::path, std::string> resource_dir() const { return paths_.resources; }

  // Window functions, carried out on the main thread. Without a desktop they do nothing.
  void focus_main_window();
  std::expected<void, std::string> hide_window(std::string_view label);
  bool evaluate_script(std::string_view label, std::string script);
  void exit(int code);
  bool has_window(std::string_view label) const;
  // Without a desktop an error.
  std::expected<bool, std::string> is_window_visible(std::string_view label) const;
  std::expected<void, std::string> minimize_window(std::string_view label);
  std::expected<void, std::string> set_window_theme(std::string_view label, std::string_view theme);
  std::expected<void, std::string> set_taskbar_visible(bool visible);
  // See WindowHost::native_window: main thread only; null without a desktop.
  void* native_window(std::string_view label);
  // See WindowHost: main thread only; without a desktop an error, respectively none.
  std::expected<void, std::string> create_window(const context::WindowConfig& config, std::optional<WindowPoint> position);
  std::optional<MonitorInfo> primary_monitor();
  std::expected<void, std::string> show_window(std::string_view label);
  std::expected<void, std::string> set_input_area(std::string_view label, WindowRect area, const std::vector<RoundedRect>& drawn = {});
  // Runs `fn` on the main thread; without a desktop, at once on the calling thread.
  void run_on_main(Task fn);
  // Whether a desktop is running.
  bool has_desktop() const;
  // Whether the calling thread is the desktop's main thread (false without a desktop).
  bool on_main_thread() const;

  // Installed by the desktop shell while its event loop runs; null removes it, waiting for calls
  // into the old host to return.
  void set_window_host(WindowHost* host);

  // The file dialog, message dialog, problem window, tray icon, shortcut grabs and clipboard
  // (shell/desktop.h): the null desktop until the desktop shell puts in its own. Any thread; the
  // caller keeps what it was given for as long as it uses it.
  std::shared_ptr<Desktop> desktop() const;
  // Put in by the desktop shell when it starts (tests put in one of their own); null puts the
  // null desktop back.
  void set_desktop(std::shared_ptr<Desktop> desktop);

 private:
  Runtime& runtime_;
  AppPaths paths_;
  EventBus events_;
  mutable std::mutex windows_mutex_;
  WindowHost* windows_ = nullptr;
  mutable std::mutex desktop_mutex_;
  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<brisel_core::sync::CancelToken> ending_;
  std::shared_ptr<AppLink::Life> life_;
  // Last, so destroyed first: what the application's areas keep (a session, a monitor) ends while
  // its events, desktop and windows are still there.
  ManagedState state_;
};

// For as long as it lives, runs `stop` once when the application's end begins (at once when it has
// begun): what long work on the blocking pool holds, so that the end stops the work (its cancel
// token, its slot's cancel) rather than waiting for it to finish. `stop` runs on the ending
// thread; once the watch is gone it never runs.
class EndWatch {
 public:
  EndWatch(const AppHandle& app, std::function<void()> stop);
  ~EndWatch();
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;

 private:
  std::shared_ptr<brisel_core::sync::CancelToken> ending_;
  std::uint64_t id_;
};

// Runs `fn` on the main thread (at once when called there, or without a desktop) and waits for
// its result. The main thread must never be the one waiting for the caller.
template <typename F>
auto call_on_main(AppHandle& app, F fn) -> decltype(fn()) {
  if (!app.has_desktop() || app.on_main_thread()) return fn();
  auto done = std::make_shared<std::promise<decltype(fn())>>();
  auto result = done->get_future();
  app.run_on_main([done, fn = std::move(fn)]() mutable { done->set_value(fn()); });
  return result.get();
}

}  // namespace app_lib::shell
