// A desktop that plays the user: its file dialog and its message dialog answer through the
// functions a test gives (a call with none answers as the null desktop, as does every other call).
// Put it in the application with AppHandle::set_desktop before the command that asks.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/desktop.h"

namespace app_lib::test_support {

class AnsweringDesktop : public shell::NullDesktop {
 public:
  // Called on the thread that asked, with the dialog's filter.
  std::function<std::optional<std::filesystem::path>(const std::string& filter_name, const std::vector<std::string>& extensions)> pick;
  // Called on the thread that asked; answers the label of the button pressed.
  std::function<std::string(const shell::MessageRequest&)> answer;

  std::optional<std::filesystem::path> pick_file(const std::string& title, const std::string& filter_name,
                                                 const std::vector<std::string>& extensions) override {
    return pick ? pick(filter_name, extensions) : NullDesktop::pick_file(title, filter_name, extensions);
  }
  std::string show_message(const shell::MessageRequest& request) override {
    return answer ? answer(request) : NullDesktop::show_message(request);
  }
};

}  // namespace app_lib::test_support
