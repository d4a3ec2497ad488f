// What the tests on the private PulseAudio server share: its settings from the environment
// (scripts/with-pulse-server sets them) and running its tools (pactl, paplay) to their end.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_audio_host.h"

extern char** environ;

namespace app_lib::test_support::pulse {

// A variable of the environment, empty when unset.
inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Runs a program (looked up in PATH) to its end; its exit status, or -1 when it could not start.
inline int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// As `run`, in the background: the future gives the exit status.
inline std::future<int> start(std::vector<std::string> args) {
  return std::async(std::launch::async, [args = std::move(args)]() mutable { return run(std::move(args)); });
}

// A PulseAudio daemon of the test's own beside the shared one, with its socket, runtime and state
// in `dir` and one 48 kHz null sink ("own_sink"): a test may stop (SIGSTOP) and continue it by its
// process id, or kill and restart it, without disturbing the others. Ended when this goes.
class OwnPulseServer {
 public:
  explicit OwnPulseServer(const std::filesystem::path& dir) : socket_(dir / "native") {
    std::filesystem::create_directories(dir / "state");
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    for (char** e = environ; *e; ++e) {
      const std::string variable = *e;
      if (!variable.starts_with("XDG_RUNTIME_DIR=") && !variable.starts_with("PULSE_")) variables_.push_back(variable);
    }
    variables_.push_back("XDG_RUNTIME_DIR=" + dir.string());
    variables_.push_back("PULSE_RUNTIME_PATH=" + dir.string());
    variables_.push_back("PULSE_STATE_PATH=" + (dir / "state").string());
    variables_.push_back("PULSE_COOKIE=" + (dir / "cookie").string());
    spawn();
  }
  ~OwnPulseServer() { end(SIGTERM); }
  OwnPulseServer(const OwnPulseServer&) = delete;
  OwnPulseServer& operator=(const OwnPulseServer&) = delete;

  // Kills the daemon as a crash would and starts a new one on the same socket; whether it started.
  bool restart() {
    end(SIGKILL);
    spawn();
    return pid_ > 0;
  }

  pid_t pid() const { return pid_; }
  std::string address() const { return "unix:" + socket_.string(); }

 private:
  void spawn() {
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--use-pid-file=no",
                                     "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string(),
                                     "-L", "module-null-sink sink_name=own_sink rate=48000 channels=2"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& v : variables_) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
  }
  void end(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  std::filesystem::path socket_;
  std::vector<std::string> variables_;
  pid_t pid_ = 0;
};

// Polls `done` every 50 ms for up to `limit`; its last answer.
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

// An audio host on `server` whose calls give up after `call_limit`.
inline std::shared_ptr<platform::audio_host::AudioHost> host_on(const OwnPulseServer& server, std::chrono::milliseconds call_limit) {
  platform::pulse_audio::PulseOptions options;
  options.server = server.address();
  options.call_limit = call_limit;
  return platform::pulse_audio::make_pulse_audio_host("Brisel tests", options);
}

}  // namespace app_lib::test_support::pulse
