// The toolkit's message dialog, which the toolkit's desktop answers show_message with
// (shell/desktop.h); with a desktop only.
#pragma once

#include <string>

#include "shell/app_handle.h"
#include "shell/message_request.h"

namespace app_lib::shell {

// Shows the dialog over the main window and waits for the user. Answers the label of the pressed
// button; closing the dialog any other way answers dismissed_answer(request). Never on the main
// thread, which runs the dialog.
std::string open_message_dialog(AppHandle& app, const MessageRequest& request);

}  // namespace app_lib::shell
