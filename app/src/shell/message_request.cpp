/*
 * Picks the label for an unanswered dialog, returned as a reference into the request.
 */
#include "shell/message_request.h"

namespace app_lib::shell {

const std::string& dismissed_answer(const MessageRequest& request) {
  return request.cancel_label.empty() ? request.ok_label : request.cancel_label;
}

}  // namespace app_lib::shell
