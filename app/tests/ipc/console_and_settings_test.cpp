// The log console and the settings opener: which program each starts and how, with recorders
// standing in for the terminal and the settings program on the search path, and the console
// found again and closed through a real `tail -F`.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <thread>

#include "console_utils/console_utils.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "platform/utils.h"

// Programs must declare this POSIX variable themselves; it passes the test's own environment on to
// the spawned processes.
extern char** environ;

namespace {
namespace console_and_settings_test {

using namespace app_lib;
using namespace app_lib::console_utils::console_utils;
using nlohmann::json;
using test_support::CommandHarness;
namespace fs = std::filesystem;

// Stands in for the search for installed programs. The set is moved into the returned closure, so
// the predicate stays valid after the caller's temporary is gone.
auto only(std::set<std::string> programs) {
  return [programs = std::move(programs)](std::string_view p) { return programs.contains(std::string(p)); };
}

// PATH holds only a folder of recorders for the test's length: each program named writes its
// arguments, one per line, to "<name>.args" beside it.
class RecorderPath {
 public:
  // PATH belongs to the whole process, so two of these objects must be destroyed in the reverse
  // order of their creation, or the wrong value is restored.
  RecorderPath(const fs::path& folder, std::initializer_list<const char*> programs) : folder_(folder) {
    fs::create_directories(folder);
    for (const char* name : programs) {
      const fs::path script = folder / name;
      // The arguments go to a temporary file that is then renamed, so the ".args" file is complete
      // as soon as it exists. mv needs its full path because PATH holds only the recorders.
      std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$0.args.tmp\" && /bin/mv \"$0.args.tmp\" \"$0.args\"\n";
      fs::permissions(script, fs::perms::owner_all);
    }
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", folder.c_str(), 1);
  }
  ~RecorderPath() { setenv("PATH", old_.c_str(), 1); }
  // The program runs on its own after the command has answered, so this waits for its file. A
  // program started without arguments yields an empty list, while one never started fails the
  // expectation.
  std::vector<std::string> arguments(const char* program) {
    const fs::path file = folder_ / (std::string(program) + ".args");
    EXPECT_TRUE(app_lib::test_support::eventually([&] { return fs::exists(file); })) << program << " was not started";
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path folder_;
  std::string old_;
};

TEST(Console, TheFirstTerminalFoundFollowsTheLog) {
  const fs::path log = "/data/logs/brisel.log";
  using Args = std::vector<std::string>;
  // xterm is available too, but x-terminal-emulator comes first in the order of preference. The
  // terminals differ in how they take a title and in the option that introduces the command, so
  // each has its own argument list.
  EXPECT_EQ(terminal_command(log, only({"xterm", "x-terminal-emulator"})), (Args{"x-terminal-emulator", "-T", "Brisel log", "-e", "tail", "-F", log}));
  EXPECT_EQ(terminal_command(log, only({"xterm", "gnome-terminal"})), (Args{"gnome-terminal", "--title=Brisel log", "--", "tail", "-F", log}));
  EXPECT_EQ(terminal_command(log, only({"konsole"})), (Args{"konsole", "-e", "tail", "-F", log}));
  EXPECT_EQ(terminal_command(log, only({"xfce4-terminal"})), (Args{"xfce4-terminal", "-T", "Brisel log", "-x", "tail", "-F", log}));
  EXPECT_EQ(terminal_command(log, only({"xterm"})), (Args{"xterm", "-T", "Brisel log", "-e", "tail", "-F", log}));
  EXPECT_EQ(terminal_command(log, only({})), std::nullopt);
}

TEST(Console, ShowStartsATerminalOrSaysWhyNot) {
  CommandHarness h;
  {
    // The inner block restores PATH before the empty folder replaces it below; otherwise the two
    // recorders would overlap.
    RecorderPath path(h.root() / "bin", {"xterm"});
    EXPECT_EQ(*h.call("show_console"), json("Console opened in Terminal"));
    EXPECT_EQ(path.arguments("xterm"), (std::vector<std::string>{"-T", "Brisel log", "-e", "tail", "-F", log_file(h.data_dir()).string()}));
  }
  RecorderPath empty(h.root() / "empty", {});
  EXPECT_EQ(h.call("show_console").error(), json("Failed to open console: no terminal program was found"));
  // With no follower running, toggle takes the same way as show and so fails with the same
  // message.
  EXPECT_EQ(h.call("toggle_console").error(), json("Failed to open console: no terminal program was found")) << "no console shown: toggle shows";
}

TEST(Console, ARunningFollowerIsFoundAndClosed) {
  CommandHarness h;
  const fs::path log = log_file(h.data_dir());
  fs::create_directories(log.parent_path());
  std::ofstream(log) << "line\n";
  // Spawning needs a null-terminated array of writable pointers. The strings are taken by value so
  // that those pointers stay valid until the call returns.
  auto start = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  };
  // Both processes follow the same log and differ only in -F and -f, so matching on the log path
  // alone would wrongly pick up the second.
  const pid_t follower = start({"tail", "-F", log.string()});
  const pid_t other = start({"tail", "-f", log.string()});  // not the console's command
  // The new process may not show its final command line at once, so the search is repeated until
  // the follower appears.
  EXPECT_TRUE(app_lib::test_support::eventually([&] { return !console_processes(log).empty(); }, std::chrono::seconds(30), std::chrono::milliseconds(20))) << "the follower";
  EXPECT_EQ(console_processes(log), std::vector<pid_t>{follower});
  // A different log in the same folder must not match, so the whole path counts.
  EXPECT_TRUE(console_processes(log.parent_path() / "other.log").empty());

  // Toggle now finds the follower and takes the closing branch.
  EXPECT_EQ(*h.call("toggle_console"), json("Console closed"));
  int status = 0;
  // The follower is a child of this test, so it must be reaped here, and its status shows that it
  // was ended by SIGTERM rather than by itself.
  EXPECT_EQ(waitpid(follower, &status, 0), follower);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // With WNOHANG, waitpid returns 0 while the child is still running.
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "other programs are left alone";
  // Hiding is not an error when no console is left: the answer is the same.
  EXPECT_EQ(*h.call("hide_console"), json("Console closed"));
  // The test ends and reaps the second process itself, since the commands leave it alone.
  kill(other, SIGTERM);
  waitpid(other, &status, 0);
}

TEST(SystemSettings, KnownPanesOpenAFixedPage) {
  using Args = std::vector<std::string>;
  const std::vector<std::string> gnome_desktop{"ubuntu", "GNOME"};
  // Both settings programs are available, so the choice of the first has to come from the desktop
  // names.
  const auto gnome = only({"gnome-control-center", "systemsettings"});
  EXPECT_EQ(utils::settings_command("Privacy_Microphone", gnome_desktop, gnome), (Args{"gnome-control-center", "sound"}));
  EXPECT_EQ(utils::settings_command("Privacy_AudioCapture", gnome_desktop, gnome), (Args{"gnome-control-center", "sound"}));
  EXPECT_EQ(utils::settings_command("Privacy_Calendars", gnome_desktop, gnome), (Args{"gnome-control-center", "online-accounts"}));
  EXPECT_EQ(utils::settings_command("Privacy_ListenEvent", gnome_desktop, gnome), (Args{"gnome-control-center", "keyboard"}));
  // Any other text opens the start page: the pane never reaches the command line.
  EXPECT_EQ(utils::settings_command("", gnome_desktop, gnome), (Args{"gnome-control-center"}));
  EXPECT_EQ(utils::settings_command("--help; rm -rf /", gnome_desktop, gnome), (Args{"gnome-control-center"}));
}

// The sound settings of the desktop that runs, else the sound server's mixer, else another
// desktop's settings that start outside it; never GNOME's outside GNOME (it refuses to start).
TEST(SystemSettings, TheSoundSettingsOfEachDesktopAreFound) {
  using Args = std::vector<std::string>;
  using Desktops = std::vector<std::string>;
  // With every program available, the rows using this predicate depend on the desktop names alone.
  const auto everything = only({"gnome-control-center", "budgie-control-center", "systemsettings", "cinnamon-settings", "mate-volume-control",
                                "mate-control-center", "pavucontrol-qt", "lxqt-config", "xfce4-settings-manager", "pavucontrol"});
  // An empty optional means that no command can be offered. Both panes are asked for with the same
  // desktop and programs, because sound can fall back to a mixer while calendars cannot.
  struct Case {
    const char* desktop;
    Desktops desktops;
    std::function<bool(std::string_view)> available;
    std::optional<Args> microphone;
    std::optional<Args> calendars;
  };
  // Budgie also lists GNOME but still gets its own program. With no desktop named and everything
  // installed, the microphone pane gives pavucontrol and the calendars pane systemsettings. If
  // only GNOME's program is there, both give nothing. The last row shows that the case of a
  // desktop name does not matter.
  const Case cases[] = {
      {"GNOME", {"GNOME"}, everything, Args{"gnome-control-center", "sound"}, Args{"gnome-control-center", "online-accounts"}},
      {"Budgie", {"Budgie", "GNOME"}, everything, Args{"budgie-control-center", "sound"}, Args{"budgie-control-center", "online-accounts"}},
      {"KDE Plasma", {"KDE"}, everything, Args{"systemsettings", "kcm_pulseaudio"}, Args{"systemsettings"}},
      {"Cinnamon", {"X-Cinnamon"}, everything, Args{"cinnamon-settings", "sound"}, Args{"cinnamon-settings"}},
      {"MATE", {"MATE"}, everything, Args{"mate-volume-control"}, Args{"mate-control-center"}},
      {"LXQt", {"LXQt"}, everything, Args{"pavucontrol-qt"}, Args{"lxqt-config"}},
      {"Xfce, whose settings have no sound page", {"XFCE"}, everything, Args{"pavucontrol"}, Args{"xfce4-settings-manager"}},
      {"openbox with pavucontrol", {}, everything, Args{"pavucontrol"}, Args{"systemsettings"}},
      {"openbox with MATE's mixer", {}, only({"mate-volume-control", "gnome-control-center"}), Args{"mate-volume-control"}, std::nullopt},
      {"openbox with GNOME's settings only", {}, only({"gnome-control-center"}), std::nullopt, std::nullopt},
      {"openbox with nothing", {}, only({}), std::nullopt, std::nullopt},
      {"a desktop name in another case", {"mate"}, everything, Args{"mate-volume-control"}, Args{"mate-control-center"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    EXPECT_EQ(utils::settings_command("Privacy_Microphone", c.desktops, c.available), c.microphone);
    EXPECT_EQ(utils::settings_command("Privacy_Calendars", c.desktops, c.available), c.calendars);
  }
}

TEST(SystemSettings, TheCommandStartsTheProgramOrSaysWhatToInstall) {
  CommandHarness h;
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  // The value is copied because the variable is changed next, and the optional keeps "unset" apart
  // from "set but empty".
  const std::optional<std::string> before = desktop ? std::optional<std::string>(desktop) : std::nullopt;
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  {
    RecorderPath path(h.root() / "bin", {"gnome-control-center"});
    EXPECT_EQ(*h.call("open_system_settings", {{"preferencePane", "Privacy_Microphone"}}), json(nullptr));
    EXPECT_EQ(path.arguments("gnome-control-center"), std::vector<std::string>{"sound"});
  }
  // Without a desktop name the command must fall back to the mixer, which takes no page argument,
  // so the recorded list is empty.
  unsetenv("XDG_CURRENT_DESKTOP");
  {
    RecorderPath path(h.root() / "mixer", {"pavucontrol"});
    EXPECT_EQ(*h.call("open_system_settings", {{"preferencePane", "Privacy_Microphone"}}), json(nullptr));
    EXPECT_EQ(path.arguments("pavucontrol"), std::vector<std::string>{});
  }
  RecorderPath empty(h.root() / "empty", {});
  // A missing sound program has its own message, while the calendars pane gives the general one.
  EXPECT_EQ(h.call("open_system_settings", {{"preferencePane", "Privacy_Microphone"}}).error(), json(std::string(utils::kNoSoundSettings)));
  EXPECT_EQ(h.call("open_system_settings", {{"preferencePane", "Privacy_Calendars"}}).error(),
            json("Failed to open system settings: no settings program was found"));
  // The variable is already unset at this point, so it needs restoring only if it was set before
  // the test.
  if (before) setenv("XDG_CURRENT_DESKTOP", before->c_str(), 1);
}

}  // namespace console_and_settings_test
}  // namespace
