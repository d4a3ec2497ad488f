// The desktop's file-open dialog, for commands that let the user pick a file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.h"

namespace app_lib::shell {

// A chooser that answers in place of the desktop's dialog while it is a managed state (tests
// register one to play the user). Called on the thread that asked, with the filter.
struct FilePicker {
  std::function<std::optional<std::filesystem::path>(const std::string& filter_name, const std::vector<std::string>& extensions)> pick;
};

// Shows the dialog for one file, with one filter named `filter_name` that allows `extensions`
// (without the dot), and waits for the user. Nothing when the user cancels, when no desktop runs,
// or when another file dialog is open.
// A managed FilePicker answers instead when there is one.
// Must not be called on the main thread, which runs the dialog.
std::optional<std::filesystem::path> pick_file(AppHandle& app, const std::string& filter_name, const std::vector<std::string>& extensions);

// The toolkit's dialog itself, installed as pick_file's hook by the desktop shell (see
// shell/toolkit_calls.h); with a desktop only.
std::optional<std::filesystem::path> open_file_dialog(AppHandle& app, const std::string& filter_name, const std::vector<std::string>& extensions);

}  // namespace app_lib::shell
