// Moves of the main window's pages that the back end asks for (a notification's action, the tray's
// menu). They go through the pages' own router, as a link in the pages does: a reload would drop
// what the pages hold of a running recording.
#pragma once

#include <string>
#include <string_view>

namespace app_lib::shell {

// The name under which the pages put their router's move on the window (ui/src/shell/shellMoves.ts).
inline constexpr std::string_view kPageMoveFunction = "__briselMoveTo";

// The script that moves the pages to the path that the JavaScript `path_expression` gives; pages
// not yet far enough loaded to move by themselves load that path instead.
inline std::string in_page_move_script(std::string_view path_expression) {
  const std::string move(kPageMoveFunction);
  return "(typeof window." + move + " === 'function' ? window." + move + " : (p) => window.location.assign(p))(" +
         std::string(path_expression) + ")";
}

}  // namespace app_lib::shell
