// An X display of one test alone: a virtual server of its own (so no other test's windows or grabs
// are on it), optionally with openbox managing it. Its number is known once it listens; the test
// points DISPLAY, or a child process, at it. It ends what it started, by process id.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace app_lib::test_support {

class PrivateDisplay {
 public:
  enum class Manager { None, Openbox };

  explicit PrivateDisplay(Manager manager = Manager::None, const std::string& screen = "1024x768x24") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    server_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"}, environ, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char ch = 0;
    while (server_ > 0 && ::read(fds[0], &ch, 1) == 1 && ch != '\n') number.push_back(ch);
    ::close(fds[0]);
    if (number.empty()) return;
    name_ = ":" + number;
    if (manager == Manager::Openbox) {
      std::vector<std::string> env = environment_with("DISPLAY=" + name_);
      std::vector<char*> pointers;
      for (auto& e : env) pointers.push_back(e.data());
      pointers.push_back(nullptr);
      manager_ = spawn({"openbox", "--sm-disable"}, pointers.data(), nullptr);
    }
  }
  ~PrivateDisplay() {
    end(manager_);
    end(server_);
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":<number>", or empty when the server did not start.
  const std::string& name() const { return name_; }
  bool manager_started() const { return manager_ > 0; }

 private:
  // This process's environment with `entry` ("NAME=value") in place of any entry of that name.
  static std::vector<std::string> environment_with(const std::string& entry) {
    const std::string prefix = entry.substr(0, entry.find('=') + 1);
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      if (!std::string(*e).starts_with(prefix)) out.emplace_back(*e);
    }
    out.push_back(entry);
    return out;
  }

  static pid_t spawn(std::vector<std::string> argv, char* const* env, posix_spawn_file_actions_t* actions) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawnp(&pid, args[0], actions, nullptr, args.data(), env) == 0 ? pid : -1;
  }
  static void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

  pid_t server_ = -1;
  pid_t manager_ = -1;
  std::string name_;
};

}  // namespace app_lib::test_support
