// The desktop's message dialog, for pages that ask a yes-or-no question ("plugin:dialog|message").
#pragma once

#include <functional>
#include <string>

#include "shell/app_handle.h"

namespace app_lib::shell {

struct MessageRequest {
  std::string title;
  std::string message;
  // "info", "warning" or "error": the dialog's icon.
  std::string kind = "info";
  std::string ok_label = "Ok";
  // Empty: the dialog shows the OK button alone.
  std::string cancel_label;
};

// Answers in place of the desktop's dialog while it is a managed state (tests register one to play
// the user). Called on the thread that asked; answers the label of the button pressed.
struct MessageAnswerer {
  std::function<std::string(const MessageRequest&)> answer;
};

// Shows the dialog over the main window and waits for the user. Answers the label of the pressed
// button; closing the dialog any other way answers the cancel label (the OK label when there is
// none). Without a desktop it answers the cancel label, so that nothing is confirmed unseen.
// Must not be called on the main thread, which runs the dialog.
std::string show_message(AppHandle& app, const MessageRequest& request);

// The toolkit's dialog itself, installed as show_message's hook by the desktop shell (see
// shell/toolkit_calls.h); with a desktop only.
std::string open_message_dialog(AppHandle& app, const MessageRequest& request);

}  // namespace app_lib::shell
