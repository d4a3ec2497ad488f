// The calls the back end makes into the desktop's toolkit, as hooks: the toolkit's files (the
// dialogs, the problem window) install them when the desktop shell starts, so that the back end
// and the programs that test it link no toolkit. Until they are installed, and in programs that
// run no desktop, each call answers as it does without a desktop.
//
// What must stay true: the hooks are installed before the shell lends the application its
// windows (has_desktop()), and every caller asks has_desktop() first, so no call that expects the
// toolkit ever finds a hook missing.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.h"
#include "shell/global_shortcut.h"
#include "shell/message_dialog.h"
#include "shell/problem_window.h"

namespace app_lib::tray::desktop {
class TrayIcon;
}

namespace app_lib::shell {

struct ToolkitCalls {
  // The toolkit's file-open dialog (see pick_file), reached only with a desktop.
  std::function<std::optional<std::filesystem::path>(AppHandle&, const std::string& filter_name, const std::vector<std::string>& extensions)>
      file_dialog;
  // The toolkit's message dialog (see show_message), reached only with a desktop.
  std::function<std::string(AppHandle&, const MessageRequest&)> message_dialog;
  // The toolkit's problem window (see show_problem_window).
  std::function<void(const ProblemNotice&)> problem_window;
  // The grab of a global shortcut on the display and the release of every grab (see
  // register_global_shortcut), run on the main thread.
  std::function<std::expected<void, std::string>(const Accelerator&, ShortcutHandler)> grab_shortcut;
  std::function<void()> release_shortcuts;
  // The clipboard's text (none when it holds none) and its replacement.
  std::function<std::optional<std::string>(AppHandle&)> clipboard_read;
  std::function<std::expected<void, std::string>(AppHandle&, const std::string&)> clipboard_write;
  // The tray's status item, made with no menu yet (see tray::create_tray), on the main thread.
  std::function<std::expected<std::shared_ptr<tray::desktop::TrayIcon>, std::string>(AppHandle&)> tray_icon;
  // Whether the desktop shows tray icons now (see tray::tray_host::present), on the main thread.
  std::function<bool()> tray_shown;
};

// Replaces the installed hooks; any thread.
void install_toolkit_calls(ToolkitCalls calls);
// A copy of the installed hooks (each may be empty).
ToolkitCalls toolkit_calls();

}  // namespace app_lib::shell
