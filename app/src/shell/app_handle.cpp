/*
 * Holds together an application's lifetime, its per-user folders and the way to its windows. The
 * handle and its links share one block: work started through a link is counted there while it
 * runs, and the handle's destructor cancels, bars new work and waits for the count to reach zero.
 * Window calls go to the installed host under one mutex, so removing the host waits for them;
 * without a host they give an error or a neutral result, and `run_on_main` uses the calling
 * thread. The desktop services have a mutex of their own and fall back to a null object.
 */
#include "shell/app_handle.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "context/app_config.h"
#include "shell/desktop.h"

namespace app_lib::shell {
namespace {

namespace fs = std::filesystem;

// An unset, empty or relative value of the variable is passed over for HOME. With
// XDG_CACHE_HOME=/srv/c the result is /srv/c plus the identifier; with XDG_CACHE_HOME=c and
// HOME=/home/u it is /home/u/.cache plus the identifier.
std::expected<fs::path, std::string> xdg_folder(const char* variable, const char* home_relative) {
  const char* set = std::getenv(variable);
  if (set && *set && fs::path(set).is_absolute()) return fs::path(set) / context::kIdentifier;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::unexpected(std::string("could not determine the home folder (HOME is not set)"));
  return fs::path(home) / home_relative / context::kIdentifier;
}

std::expected<fs::path, std::string> resources_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("could not locate the program: " + ec.message());
  // The first parent drops the program's name, the second its folder: /opt/x/bin/prog gives
  // /opt/x/resources.
  return exe.parent_path().parent_path() / "resources";
}

}  // namespace

// Owned jointly by the handle and its links, so it outlasts the handle for as long as a link or
// queued work holds it. `mutex` guards both `app` and `running`.
struct AppLink::Life {
  std::mutex mutex;
  std::condition_variable idle;
  AppHandle* app = nullptr;
  int running = 0;
};

AppHandle::AppHandle(Runtime& runtime, AppPaths paths)
    : runtime_(runtime), paths_(std::move(paths)), ending_(std::make_shared<brisel_core::sync::CancelToken>()), life_(std::make_shared<AppLink::Life>()) {
  life_->app = this;
}

AppHandle::~AppHandle() {
  // Before the wait: what runs now ends at the word rather than when its work is done.
  ending_->cancel();
  std::unique_lock lock(life_->mutex);
  // Cleared under the same lock that starting work checks and counts under, so work is either
  // counted before the wait or refused.
  life_->app = nullptr;
  life_->idle.wait(lock, [&] { return life_->running == 0; });
}

// The answer can be out of date as soon as the lock is gone; work that needs the application goes
// through `run`, which checks and counts in one step.
bool AppLink::alive() const {
  std::lock_guard lock(life_->mutex);
  return life_->app != nullptr;
}

namespace {
// Counts one running work of the application for as long as it is held.
struct Running {
  AppLink::Life& life;
  explicit Running(AppLink::Life& counted) : life(counted) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    {
      std::lock_guard held(life.mutex);
      --life.running;
    }
    // The handle may be gone by now, but the shared block is still held by the caller's link or
    // task.
    life.idle.notify_all();
  }
};
}  // namespace

bool AppLink::run(const std::function<void(AppHandle&)>& work) const {
  AppHandle* app = nullptr;
  {
    std::lock_guard held(life_->mutex);
    if (!life_->app) return false;
    app = life_->app;
    ++life_->running;
  }
  // Tied to the scope, so the count also falls when `work` throws; otherwise the destructor would
  // wait for ever.
  const Running done(*life_);
  work(*app);
  return true;
}

bool AppLink::spawn_blocking(std::move_only_function<void(AppHandle&)> work) const {
  // Queued under the lock, so that the application cannot end between the look and the queueing
  // (the pool's queueing never waits).
  std::lock_guard lock(life_->mutex);
  if (!life_->app) return false;
  life_->app->runtime().spawn_blocking([life = life_, work = std::move(work)]() mutable {
    AppHandle* app = nullptr;
    {
      std::lock_guard held(life->mutex);
      // A second check, because the application may have ended while this sat in the queue; the
      // caller was already told true.
      if (!life->app) return;
      app = life->app;
      ++life->running;
    }
    const Running done(*life);
    work(*app);
  });
  return true;
}

EndWatch::EndWatch(const AppHandle& app, std::function<void()> stop) : ending_(app.ending()), id_(ending_->on_cancel(std::move(stop))) {}

EndWatch::~EndWatch() { ending_->remove_on_cancel(id_); }

AppPaths AppPaths::from_environment() {
  return AppPaths{
      .data = xdg_folder("XDG_DATA_HOME", ".local/share"),
      .cache = xdg_folder("XDG_CACHE_HOME", ".cache"),
      .config = xdg_folder("XDG_CONFIG_HOME", ".config"),
      .resources = resources_folder(),
  };
}

// The mutex is held through the host call and is not recursive, so a host must not call this
// handle's window functions on the same thread before returning.
void AppHandle::focus_main_window() {
  std::lock_guard lock(windows_mutex_);
  if (windows_) windows_->focus_main_window();
}

std::expected<void, std::string> AppHandle::hide_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  if (!windows_) return std::unexpected(std::string("no desktop is running"));
  return windows_->hide_window(label);
}

bool AppHandle::evaluate_script(std::string_view label, std::string script) {
  std::lock_guard lock(windows_mutex_);
  return windows_ && windows_->evaluate_script(label, std::move(script));
}

void AppHandle::exit(int code) {
  std::lock_guard lock(windows_mutex_);
  if (windows_) windows_->exit(code);
}

bool AppHandle::has_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  return windows_ && windows_->has_window(label);
}

std::expected<bool, std::string> AppHandle::is_window_visible(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  if (!windows_) return std::unexpected(std::string("no desktop is running"));
  return windows_->is_window_visible(label);
}

std::expected<void, std::string> AppHandle::minimize_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  if (!windows_) return std::unexpected(std::string("no desktop is running"));
  return windows_->minimize_window(label);
}

std::expected<void, std::string> AppHandle::set_window_theme(std::string_view label, std::string_view theme) {
  std::lock_guard lock(windows_mutex_);
  if (!windows_) return std::unexpected(std::string("no desktop is running"));
  return windows_->set_window_theme(label, theme);
}

std::expected<void, std::string> AppHandle::set_taskbar_visible(bool visible) {
  std::lock_guard lock(windows_mutex_);
  if (!windows_) return std::unexpected(std::string("no desktop is running"));
  return windows_->set_taskbar_visible(visible);
}

void* AppHandle::native_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  return windows_ ? windows_->native_window(label) : nullptr;
}

std::expected<void, std::string> AppHandle::create_window(const context::WindowConfig& config, std::optional<WindowPoint> position) {
  std::lock_guard lock(windows_mutex_);
  if (!windows_) return std::unexpected(std::string("there is no desktop"));
  return windows_->create_window(config, position);
}

std::optional<MonitorInfo> AppHandle::primary_monitor() {
  std::lock_guard lock(windows_mutex_);
  return windows_ ? windows_->primary_monitor() : std::nullopt;
}

std::expected<void, std::string> AppHandle::show_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  if (!windows_) return std::unexpected(std::string("there is no desktop"));
  return windows_->show_window(label);
}

std::expected<void, std::string> AppHandle::set_input_area(std::string_view label, WindowRect area, const std::vector<RoundedRect>& drawn) {
  std::lock_guard lock(windows_mutex_);
  if (!windows_) return std::unexpected(std::string("there is no desktop"));
  return windows_->set_input_area(label, area, drawn);
}

void AppHandle::run_on_main(Task fn) {
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_) return windows_->run_on_main(std::move(fn));
  }
  // Run after the lock is released, since `fn` may call window functions that take the same mutex.
  fn();
}

bool AppHandle::on_main_thread() const {
  std::lock_guard lock(windows_mutex_);
  return windows_ && windows_->on_main_thread();
}

std::shared_ptr<Desktop> AppHandle::desktop() const {
  static const auto none = std::make_shared<NullDesktop>();
  std::lock_guard lock(desktop_mutex_);
  // The caller gets shared ownership, so a desktop replaced meanwhile lives on until the caller
  // lets go.
  return desktop_ ? desktop_ : none;
}

void AppHandle::set_desktop(std::shared_ptr<Desktop> desktop) {
  std::lock_guard lock(desktop_mutex_);
  desktop_ = std::move(desktop);
}

// Looks at the window host, not at what `set_desktop` put in.
bool AppHandle::has_desktop() const {
  std::lock_guard lock(windows_mutex_);
  return windows_ != nullptr;
}

// Only the pointer is kept: the host must be removed here before it is destroyed.
void AppHandle::set_window_host(WindowHost* host) {
  std::lock_guard lock(windows_mutex_);
  windows_ = host;
}

}  // namespace app_lib::shell
