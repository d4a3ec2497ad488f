// The toolkit's file-open dialog, which the toolkit's desktop answers pick_file with
// (shell/desktop.h); with a desktop only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.h"

namespace app_lib::shell {

// Shows the dialog for one file, titled `title` and kept over the main window (while it is shown),
// with one filter named `filter_name` that allows `extensions` (without the dot), and waits for
// the user. Nothing when the user cancels or another file dialog is open. Never on the main
// thread, which runs the dialog.
std::optional<std::filesystem::path> open_file_dialog(AppHandle& app, const std::string& title, const std::string& filter_name,
                                                      const std::vector<std::string>& extensions);

}  // namespace app_lib::shell
