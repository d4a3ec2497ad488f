/*
 * Turns opening at login on and off by writing or deleting one desktop entry file. The folder is
 * worked out once, and a failure to find it is stored and returned by each later operation through
 * entry(). The plugin class maps page commands onto enable, disable and is_enabled, which keep no
 * state of their own and go to the disk each time.
 */
#include "shell/autostart.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "context/app_config.h"
#include "shell/store.h"

namespace app_lib::shell {
namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> autostart_folder() {
  const char* set = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value is ignored: with XDG_CONFIG_HOME set to "conf", the folder is still
  // the one under HOME.
  if (set && *set && fs::path(set).is_absolute()) return fs::path(set) / "autostart";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::unexpected(std::string("could not determine the home folder (HOME is not set)"));
  return fs::path(home) / ".config" / "autostart";
}

// One Exec argument: double-quoted, with the characters the desktop entry format reserves inside
// quotes escaped, then the escapes of a string value itself (a backslash is written twice), and
// a per-cent sign doubled so it is not read as a field code.
std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  // A second pass, which must follow the first: a dollar sign gains one backslash above and ends
  // up with two here, and a backslash in the path ends up as four.
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else value += c;
  }
  return value;
}

class AutostartPlugin final : public Plugin {
 public:
  explicit AutostartPlugin(Autostart autostart) : autostart_(std::move(autostart)) {}
  std::string_view name() const override { return "autostart"; }
  ipc::Reply invoke(std::string_view command, const nlohmann::json& args, std::string_view label) override {
    if (command == "is_enabled") {
      auto enabled = autostart_.is_enabled();
      if (!enabled) return ipc::fail(enabled.error());
      return *enabled;
    }
    if (command == "enable" || command == "disable") {
      auto done = command == "enable" ? autostart_.enable() : autostart_.disable();
      if (!done) return ipc::fail(done.error());
      // Success without a value is a JSON null.
      return nullptr;
    }
    // Other commands are left to the base class.
    return Plugin::invoke(command, args, label);
  }

 private:
  Autostart autostart_;
};

}  // namespace

Autostart::Autostart(std::expected<fs::path, std::string> folder, fs::path program)
    : folder_(std::move(folder)), program_(std::move(program)) {}

Autostart Autostart::from_environment() {
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the bare product name stands in for the full path.
  return Autostart(autostart_folder(), ec ? fs::path(context::kProductName) : program);
}

std::expected<fs::path, std::string> Autostart::entry() const {
  if (!folder_) return std::unexpected(folder_.error());
  return *folder_ / (std::string(context::kIdentifier) + ".desktop");
}

std::string autostart_entry_text(const fs::path& program) {
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=Brisel\n"
       << "Exec=" << exec_argument(program.string()) << "\n"
       << "Terminal=false\n"
       << "X-GNOME-Autostart-enabled=true\n";
  return text.str();
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  auto file = entry();
  if (!file) return std::unexpected(file.error());
  std::error_code ec;
  // A missing entry means "off" and is not reported as an error.
  if (!fs::is_regular_file(*file, ec)) return false;
  // An entry the user switched off in the desktop's own settings says so with Hidden=true.
  std::ifstream in(*file);
  for (std::string line; std::getline(in, line);) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

std::expected<void, std::string> Autostart::enable() const {
  auto file = entry();
  if (!file) return std::unexpected(file.error());
  // Replaces the whole file, so a Hidden=true line left by the desktop settings disappears and the
  // entry counts as enabled again.
  auto written = write_file_atomically(*file, autostart_entry_text(program_));
  if (!written) return std::unexpected("could not create the autostart entry: " + written.error());
  return {};
}

std::expected<void, std::string> Autostart::disable() const {
  auto file = entry();
  if (!file) return std::unexpected(file.error());
  std::error_code ec;
  // Removing a file that does not exist sets no error, so disabling twice succeeds.
  fs::remove(*file, ec);
  if (ec) return std::unexpected("could not remove the autostart entry: " + ec.message());
  return {};
}

std::unique_ptr<Plugin> autostart_plugin(Autostart autostart) { return std::make_unique<AutostartPlugin>(std::move(autostart)); }

}  // namespace app_lib::shell
