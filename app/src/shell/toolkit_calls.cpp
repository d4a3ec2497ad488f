#include "shell/toolkit_calls.h"
#include "shell/toolkit_calls_scope.h"

#include <mutex>
#include <utility>

#include "shell/file_dialog.h"

namespace app_lib::shell {
namespace {

std::mutex CALLS_MUTEX;
ToolkitCalls CALLS;

}  // namespace

void install_toolkit_calls(ToolkitCalls calls) {
  std::lock_guard lock(CALLS_MUTEX);
  CALLS = std::move(calls);
}

ToolkitCallsScope::ToolkitCallsScope(ToolkitCalls calls) {
  std::lock_guard lock(CALLS_MUTEX);
  // Scopes that nest must end in reverse order, as each puts back the set it found.
  before_ = std::exchange(CALLS, std::move(calls));
}

ToolkitCallsScope::~ToolkitCallsScope() {
  std::lock_guard lock(CALLS_MUTEX);
  CALLS = std::move(before_);
}

ToolkitCalls toolkit_calls() {
  std::lock_guard lock(CALLS_MUTEX);
  // Hands out a copy, so no dialog runs with the mutex held.
  return CALLS;
}

std::optional<std::filesystem::path> pick_file(AppHandle& app, const std::string& filter_name, const std::vector<std::string>& extensions) {
  if (auto picker = app.state().get<FilePicker>(); picker && picker->pick) return picker->pick(filter_name, extensions);
  if (!app.has_desktop()) return std::nullopt;
  auto dialog = toolkit_calls().file_dialog;
  return dialog ? dialog(app, filter_name, extensions) : std::nullopt;
}

std::string show_message(AppHandle& app, const MessageRequest& request) {
  // With no cancel label, a message that cannot be shown answers as if its ok button were pressed.
  const std::string& dismissed = request.cancel_label.empty() ? request.ok_label : request.cancel_label;
  if (auto answerer = app.state().get<MessageAnswerer>(); answerer && answerer->answer) return answerer->answer(request);
  if (!app.has_desktop()) return dismissed;
  auto dialog = toolkit_calls().message_dialog;
  return dialog ? dialog(app, request) : dismissed;
}

std::string problem_text(const ProblemNotice& notice) {
  std::string text = notice.headline;
  for (const auto& line : notice.lines) text += "\n" + line;
  return text;
}

void show_problem_window(const ProblemNotice& notice) {
  // Does nothing when no window function is installed.
  if (auto window = toolkit_calls().problem_window) window(notice);
}

}  // namespace app_lib::shell
