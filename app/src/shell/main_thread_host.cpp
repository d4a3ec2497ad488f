/*
 * Runs window operations in place on the main thread and hands them to run_on_main from any other.
 * Apart from native_window, the functions that take a label check has_window on the calling
 * thread, so an unknown label is refused before anything is queued. Success from a queued call
 * means only that the work was handed over. Queued tasks capture a bare this, so the host must
 * still exist when they run.
 */
#include "shell/main_thread_host.h"

namespace app_lib::shell {
namespace {

std::unexpected<std::string> no_window(std::string_view label) { return std::unexpected("no window is labelled " + std::string(label)); }

}  // namespace

void MainThreadHost::focus_main_window() {
  // Returning the void call ends the function here, so the work is not done a second time in
  // place.
  if (!on_main_thread()) return run_on_main([this] { focus_main_window_now(); });
  focus_main_window_now();
}

std::expected<void, std::string> MainThreadHost::hide_window(std::string_view label) {
  if (!has_window(label)) return no_window(label);
  if (!on_main_thread()) {
    // The label is copied because the caller's view may dangle by the time the task runs.
    run_on_main([this, label = std::string(label)] { hide_window_now(label); });
    return {};
  }
  hide_window_now(label);
  return {};
}

std::expected<void, std::string> MainThreadHost::show_window(std::string_view label) {
  if (!has_window(label)) return no_window(label);
  if (!on_main_thread()) {
    run_on_main([this, label = std::string(label)] { show_window_now(label); });
    return {};
  }
  show_window_now(label);
  return {};
}

std::expected<void, std::string> MainThreadHost::set_input_area(std::string_view label, WindowRect area, const std::vector<RoundedRect>& drawn) {
  if (!has_window(label)) return no_window(label);
  if (!on_main_thread()) {
    // Capturing drawn by value copies the whole vector, although the parameter is a reference; the
    // task may outlast the caller's rectangles.
    run_on_main([this, label = std::string(label), area, drawn] { set_input_area_now(label, area, drawn); });
    return {};
  }
  set_input_area_now(label, area, drawn);
  return {};
}

bool MainThreadHost::evaluate_script(std::string_view label, std::string script) {
  if (!has_window(label)) return false;
  if (!on_main_thread()) {
    run_on_main([this, label = std::string(label), script = std::move(script)] { evaluate_script_now(label, script); });
    // True says the window existed when asked, not that the script has run.
    return true;
  }
  evaluate_script_now(label, script);
  return true;
}

void MainThreadHost::exit(int code) {
  if (!on_main_thread()) return run_on_main([this, code] { exit_now(code); });
  exit_now(code);
}

std::expected<void, std::string> MainThreadHost::minimize_window(std::string_view label) {
  if (!has_window(label)) return no_window(label);
  if (!on_main_thread()) {
    run_on_main([this, label = std::string(label)] { minimize_window_now(label); });
    return {};
  }
  minimize_window_now(label);
  return {};
}

std::expected<void, std::string> MainThreadHost::set_window_theme(std::string_view label, std::string_view theme) {
  if (!has_window(label)) return no_window(label);
  if (!on_main_thread()) {
    // Queued work cannot answer its caller; the toolkit's own failure is the only one, and it is
    // the same for every call, so the call made in place at start-up reports it.
    run_on_main([this, theme = std::string(theme)] { (void)set_window_theme_now(theme); });
    return {};
  }
  // The label served only for the check above; the theme call does not receive it.
  return set_window_theme_now(theme);
}

std::expected<void, std::string> MainThreadHost::set_taskbar_visible(bool visible) {
  if (!on_main_thread()) {
    run_on_main([this, visible] { set_taskbar_visible_now(visible); });
    return {};
  }
  set_taskbar_visible_now(visible);
  return {};
}

void* MainThreadHost::native_window(std::string_view label) {
  // The pointer is needed at once, so this call cannot be queued like the others.
  if (!on_main_thread()) return nullptr;
  return native_window_now(label);
}

}  // namespace app_lib::shell
