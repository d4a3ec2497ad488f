// What the window that says why the application cannot start tells the user (the window itself is
// the desktop's, shell/desktop.h), and the same as one text for the terminal.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::shell {

struct ProblemNotice {
  std::string title;                            // the window's title
  std::string headline;                         // what is wrong, in one plain sentence
  std::vector<std::string> lines{};             // where the files are, what was kept, what to do
  std::optional<std::filesystem::path> folder{};  // offered with "Open the folder" when set
  // The label of a button beside "Quit" that lets the launch go on anyway, when there is one.
  std::optional<std::string> go_on{};
  // When set, the window ends by itself this long after it is shown, as "Quit" would end it.
  std::optional<std::chrono::seconds> closes_after{};
};

// The notice as one text: the headline, then each line.
std::string problem_text(const ProblemNotice& notice);

}  // namespace app_lib::shell
