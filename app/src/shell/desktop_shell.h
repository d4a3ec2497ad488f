// The desktop shell on GTK and WebKit: the application with its single-instance guarantee, the
// main window and its web view, the brisel:// page origin, the bridge between pages and commands,
// events to the pages, plugins, and the window and run events the application reacts to.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/access_table.h"
#include "ipc/command_table.h"
#include "shell/lost_pages.h"
#include "shell/problem_window.h"
#include "shell/app_handle.h"
#include "shell/main_thread_host.h"
#include "shell/plugin.h"

namespace app_lib::shell {

struct WindowEvent {
  // Minimized: the window manager minimized the window (once for each time).
  enum class Kind { CloseRequested, Focused, Minimized };
  std::string label;
  Kind kind;
  bool focused = false;        // Focused: whether the window now has the focus
  bool prevent_close = false;  // CloseRequested: set by the handler to keep the window
};

struct RunEvent {
  enum class Kind { Ready, Exit, Opened, Reopen };
  Kind kind;
  std::vector<std::string> urls;  // Opened: the files the system asked the application to open
};

// One answer of the page origin.
struct PageResponse {
  std::vector<std::uint8_t> body;
  std::string mime;
  std::optional<std::string> content_security_policy;
};
// Answers a request for `url_path`; `media_origin` is an extra origin the page may load images
// and media from (the loopback asset listener), empty when there is none.
using PageSource = std::function<std::expected<PageResponse, std::string>(std::string_view url_path, std::string_view media_origin)>;

struct ShellHandlers {
  // Runs once on the main thread when the event loop is ready, before the Ready run event.
  std::function<void(AppHandle&)> setup;
  std::function<void(AppHandle&, WindowEvent&)> window_event;
  std::function<void(AppHandle&, const RunEvent&)> run_event;
  // A second launch of the program: its arguments and working folder.
  std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)> second_instance;
  // Runs once on the main thread in the launch that is to run (not in one handed over to a
  // running instance), before the web context, any window or set-up. A notice ends the launch:
  // it is shown, and the process ends with status 1; unless the notice offers to go on and the
  // user takes it (then `claim_waived` runs, and the launch goes on).
  std::function<std::optional<ProblemNotice>(AppHandle&)> claim;
  std::function<void(AppHandle&)> claim_waived;
  // What the window that says a window's pages could not be shown offers (shell/lost_pages.h).
  LostPagesHooks lost_pages;
};

class DesktopShell final : public MainThreadHost {
 public:
  DesktopShell(AppHandle& app, const ipc::CommandTable& commands, const context::AccessAuthority& access, PageSource pages,
               Plugins plugins, ShellHandlers handlers);
  ~DesktopShell() override;

  // Runs the event loop until the application quits; returns the process exit code. A second
  // launch hands its arguments to the running instance and returns at once. The error says why
  // the application could not be built (no display, say).
  std::expected<int, std::string> run(int argc, char** argv);

  // Asks for single-instance behaviour; called by the single-instance plugin. Unchecked for its
  // dynamic type under UndefinedBehaviorSanitizer here and at that call: the plugin is the back
  // end's, and the check would make it name this class's type information, which lives with the
  // desktop's files that the back end's test programs do not link.
  __attribute__((no_sanitize("vptr"))) void enable_single_instance() { single_instance_ = true; }

  void run_on_main(Task fn) override;
  bool on_main_thread() const override;
  bool has_window(std::string_view label) const override;
  std::expected<bool, std::string> is_window_visible(std::string_view label) const override;
  std::expected<void, std::string> create_window(const context::WindowConfig& config, std::optional<WindowPoint> position) override;
  std::optional<MonitorInfo> primary_monitor() override;

  struct Impl;

 protected:
  void focus_main_window_now() override;
  void hide_window_now(std::string_view label) override;
  void evaluate_script_now(std::string_view label, const std::string& script) override;
  void exit_now(int code) override;
  void minimize_window_now(std::string_view label) override;
  std::expected<void, std::string> set_window_theme_now(std::string_view theme) override;
  void set_taskbar_visible_now(bool visible) override;
  void* native_window_now(std::string_view label) override;
  void show_window_now(std::string_view label) override;
  void set_input_area_now(std::string_view label, WindowRect area, const std::vector<RoundedRect>& drawn) override;

 private:
  std::unique_ptr<Impl> impl_;
  bool single_instance_ = false;
};

}  // namespace app_lib::shell
