/*
 * Joins headline and lines with newlines, adding none at the end.
 */
#include "shell/problem_notice.h"

namespace app_lib::shell {

std::string problem_text(const ProblemNotice& notice) {
  std::string text = notice.headline;
  for (const auto& line : notice.lines) text += "\n" + line;
  return text;
}

}  // namespace app_lib::shell
