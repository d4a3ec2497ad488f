#include "shell/desktop_toolkit.h"

#include "shell/clipboard.h"
#include "shell/file_dialog.h"
#include "shell/global_shortcut.h"
#include "shell/message_dialog.h"
#include "shell/problem_window.h"
#include "shell/toolkit_calls.h"
#include "tray/indicator.h"
#include "tray/tray_presence.h"

namespace app_lib::shell {

ToolkitCalls desktop_toolkit_calls() {
  return {.file_dialog = open_file_dialog,
          .message_dialog = open_message_dialog,
          .problem_window = [](const ProblemNotice& notice) { run_problem_window(notice); },
          .grab_shortcut = grab_global_shortcut,
          .release_shortcuts = release_global_shortcuts,
          .clipboard_read = read_desktop_clipboard,
          .clipboard_write = write_desktop_clipboard,
          .tray_icon = tray::indicator::make_indicator,
          .tray_shown = tray::tray_host::tray_shown_on_desktop};
}

void install_desktop_toolkit() { install_toolkit_calls(desktop_toolkit_calls()); }

}  // namespace app_lib::shell
