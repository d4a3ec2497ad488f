/*
 * Opens, finds and ends terminal windows that follow the log. Opening picks a terminal program and
 * starts it detached without keeping its process id, so finding it later means searching the
 * process table for the follower's exact command line. The command built for opening and the one
 * matched when searching must therefore stay the same, down to the spelling of the log path.
 * Toggling searches first, then ends what it found or opens a new window.
 */
#include "console_utils/console_utils.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace app_lib::console_utils::console_utils {
namespace {

namespace fs = std::filesystem;
constexpr auto kTitle = "Brisel log";

// Splits a NUL-separated command line. "tail", "-F" and a path, each ended by a NUL, give three
// entries and no empty fourth; a last argument without a NUL is still taken, and an unreadable
// file gives none.
std::vector<std::string> arguments_of(const fs::path& cmdline) {
  std::ifstream in(cmdline, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string raw = text.str();
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    const size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

}  // namespace

fs::path log_file(const fs::path& app_data_dir) { return app_data_dir / "logs" / "brisel.log"; }

std::optional<std::vector<std::string>> terminal_command(const fs::path& log, const std::function<bool(std::string_view)>& available) {
  const std::string file = log.string();
  // Debian's chosen terminal first; each program names the command to run its own way. The log
  // path travels as one argument, never through a shell.
  const std::vector<std::vector<std::string>> candidates = {
      {"x-terminal-emulator", "-T", kTitle, "-e", "tail", "-F", file},
      {"gnome-terminal", std::string("--title=") + kTitle, "--", "tail", "-F", file},
      {"konsole", "-e", "tail", "-F", file},
      {"xfce4-terminal", "-T", kTitle, "-x", "tail", "-F", file},
      {"xterm", "-T", kTitle, "-e", "tail", "-F", file},
  };
  for (const auto& candidate : candidates) {
    if (available(candidate.front())) return candidate;
  }
  return std::nullopt;
}

std::vector<pid_t> console_processes(const fs::path& log, const fs::path& proc_root) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Process folders have purely numeric names, so entries such as "self" are passed over and the
    // name can be converted to a number below.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat info {};
    // The folder's owner stands for the process's owner; a process that ended since the listing
    // fails the stat and is skipped.
    if (::stat(it->path().c_str(), &info) != 0 || info.st_uid != ::getuid()) continue;
    const auto args = arguments_of(it->path() / "cmdline");
    // Only the program's file name is compared, so /usr/bin/tail matches too. The terminal's own
    // command line has more arguments and does not match.
    if (args.size() == 3 && fs::path(args[0]).filename() == "tail" && args[1] == "-F" && args[2] == log.string()) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

std::expected<std::string, std::string> hide_console(const fs::path& log) {
  // Ending the follower ends its terminal window, as a terminal closes when its command ends.
  for (const pid_t pid : console_processes(log)) ::kill(pid, SIGTERM);
  return std::string("Console closed");
}

std::expected<std::string, std::string> show_console(const fs::path& log) {
  auto command = terminal_command(log, platform::process::on_path);
  if (!command) return std::unexpected(std::string("Failed to open console: no terminal program was found"));
  if (auto started = platform::process::spawn_detached(*command); !started) return std::unexpected("Failed to open console: " + started.error());
  return std::string("Console opened in Terminal");
}

std::expected<std::string, std::string> toggle_console(const fs::path& log) {
  if (!console_processes(log).empty()) return hide_console(log);
  return show_console(log);
}

}  // namespace app_lib::console_utils::console_utils
