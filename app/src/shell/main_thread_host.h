// The part of a window host that keeps window work on the main thread. The toolkit's windows
// belong to the thread that runs its event loop; the back end calls the window functions from any
// thread. Called on the main thread, a function does its work in place; called on another thread,
// it queues the work there and answers at once from what any thread may know (whether the window
// exists). The work itself, which a host implements, therefore only ever runs on the main thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/app_handle.h"

namespace app_lib::shell {

class MainThreadHost : public WindowHost {
 public:
  void focus_main_window() final;
  std::expected<void, std::string> hide_window(std::string_view label) final;
  std::expected<void, std::string> show_window(std::string_view label) final;
  std::expected<void, std::string> set_input_area(std::string_view label, WindowRect area, const std::vector<RoundedRect>& drawn) final;
  bool evaluate_script(std::string_view label, std::string script) final;
  void exit(int code) final;
  std::expected<void, std::string> minimize_window(std::string_view label) final;
  std::expected<void, std::string> set_window_theme(std::string_view label, std::string_view theme) final;
  std::expected<void, std::string> set_taskbar_visible(bool visible) final;
  // Null on any thread but the main one: a toolkit window is no use elsewhere.
  void* native_window(std::string_view label) final;

 protected:
  // The window work. Main thread only; a window that has gone meanwhile is no fault.
  virtual void focus_main_window_now() = 0;
  virtual void hide_window_now(std::string_view label) = 0;
  virtual void evaluate_script_now(std::string_view label, const std::string& script) = 0;
  virtual void exit_now(int code) = 0;
  virtual void minimize_window_now(std::string_view label) = 0;
  // The look is the application's, not one window's: the label has been checked already.
  virtual std::expected<void, std::string> set_window_theme_now(std::string_view theme) = 0;
  virtual void set_taskbar_visible_now(bool visible) = 0;
  virtual void* native_window_now(std::string_view label) = 0;
  // Hosts without such windows keep these as they are.
  virtual void show_window_now(std::string_view) {}
  virtual void set_input_area_now(std::string_view, WindowRect, const std::vector<RoundedRect>&) {}
};

}  // namespace app_lib::shell
