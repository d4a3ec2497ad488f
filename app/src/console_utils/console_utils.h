// A terminal window that follows the program's log: on this desktop a terminal running
// `tail -F` on the log file. The windows shown are found again by that command, so nothing is
// kept between calls.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::console_utils::console_utils {

// The log file the program writes beside standard error, under the data folder's "logs".
std::filesystem::path log_file(const std::filesystem::path& app_data_dir);

// The command that opens a terminal following `log`: the first terminal program that
// `available` accepts, with its own way of naming the command to run. Nothing without one.
std::optional<std::vector<std::string>> terminal_command(const std::filesystem::path& log,
                                                         const std::function<bool(std::string_view)>& available);

// The processes of this user that follow `log` (exactly `tail -F <log>`), read from `proc_root`.
std::vector<pid_t> console_processes(const std::filesystem::path& log, const std::filesystem::path& proc_root = "/proc");

// "Console closed" once every console is asked to end.
std::expected<std::string, std::string> hide_console(const std::filesystem::path& log);
// "Console opened in Terminal", or "Failed to open console: {}".
std::expected<std::string, std::string> show_console(const std::filesystem::path& log);
// Hides the consoles when there are any, else shows one.
std::expected<std::string, std::string> toggle_console(const std::filesystem::path& log);

}  // namespace app_lib::console_utils::console_utils
