// A yes-or-no question for the desktop's message dialog ("plugin:dialog|message"; the dialog is the
// desktop's, shell/desktop.h).
#pragma once

#include <string>

namespace app_lib::shell {

struct MessageRequest {
  std::string title;
  std::string message;
  // "info", "warning" or "error": the dialog's icon.
  std::string kind = "info";
  std::string ok_label = "Ok";
  // Empty: the dialog shows the OK button alone.
  std::string cancel_label{};
  // A window of its own rather than a dialog over the main window that holds its input: for what
  // is said because the main window left the screen, which must stay on screen without it (a
  // window manager minimizes a window's dialogs with it).
  bool own_window = false;
};

// The answer of a dialog closed without a button: the cancel label, the OK label when there is
// none, so that nothing is confirmed unseen.
const std::string& dismissed_answer(const MessageRequest& request);

}  // namespace app_lib::shell
