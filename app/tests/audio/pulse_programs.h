// What the tests on the private PulseAudio server share: its settings from the environment
// (scripts/with-pulse-server sets them) and running its tools (pactl, paplay) to their end.
#pragma once

#include <fcntl.h>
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
//
// `steady`: as the shared server, it keeps a low-latency reader on the sink's monitor and is up
// only once the sink has settled into a steady flow (a fresh null sink hands out its first 2 s in
// one burst, and a stream opened meanwhile misses the rest of it). A restart then brings up the
// new daemon settled beside the old one and moves its socket into place when the old one has
// been gone for the time asked.
class OwnPulseServer {
 public:
  explicit OwnPulseServer(const std::filesystem::path& dir, bool steady = false) : dir_(dir), socket_(dir / "native"), steady_(steady) {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    for (char** e = environ; *e; ++e) {
      const std::string variable = *e;
      if (!variable.starts_with("XDG_RUNTIME_DIR=") && !variable.starts_with("PULSE_")) variables_.push_back(variable);
    }
    spawn(dir, socket_);
  }
  ~OwnPulseServer() { end(SIGTERM); }
  OwnPulseServer(const OwnPulseServer&) = delete;
  OwnPulseServer& operator=(const OwnPulseServer&) = delete;

  // Kills the daemon as a crash would and, `away` later, has a new one answer on the same socket;
  // whether it started.
  bool restart(std::chrono::milliseconds away = std::chrono::milliseconds(0)) {
    if (!steady_) {
      end(SIGKILL);
      std::this_thread::sleep_for(away);
      spawn(dir_, socket_);
      return pid_ > 0;
    }
    const pid_t old_pid = std::exchange(pid_, 0);
    const pid_t old_reader = std::exchange(reader_, 0);
    const auto standby = dir_ / ("standby-" + std::to_string(++restarts_));
    spawn(standby, standby / "native");
    pid_t killed_reader = old_reader, killed = old_pid;
    stop(killed_reader, SIGTERM);
    stop(killed, SIGKILL);
    std::this_thread::sleep_for(away);
    std::error_code ec;
    std::filesystem::rename(standby / "native", socket_, ec);
    return pid_ > 0 && !ec;
  }

  pid_t pid() const { return pid_; }
  std::string address() const { return "unix:" + socket_.string(); }

 private:
  pid_t launch(std::vector<std::string> args, const std::filesystem::path& runtime, bool quiet) {
    std::vector<std::string> variables = variables_;
    variables.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    variables.push_back("PULSE_RUNTIME_PATH=" + runtime.string());
    variables.push_back("PULSE_STATE_PATH=" + (runtime / "state").string());
    variables.push_back("PULSE_COOKIE=" + (runtime / "cookie").string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  void spawn(const std::filesystem::path& runtime, const std::filesystem::path& socket) {
    std::filesystem::create_directories(runtime / "state");
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    pid_ = launch({"pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--use-pid-file=no",
                   "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(),
                   "-L", "module-null-sink sink_name=own_sink rate=48000 channels=2"},
                  runtime, false);
    if (!steady_ || pid_ <= 0) return;
    const std::string server = "--server=unix:" + socket.string();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      const pid_t probe = launch({"pactl", server, "info"}, runtime, true);
      int status = 0;
      if (probe > 0 && waitpid(probe, &status, 0) == probe && WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reader_ = launch({"parec", server, "--device=own_sink.monitor", "--latency-msec=10"}, runtime, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  static void stop(pid_t& pid, int signal) {
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);
    ::kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = 0;
  }
  void end(int signal) {
    stop(reader_, SIGTERM);
    stop(pid_, signal);
  }

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  bool steady_ = false;
  std::vector<std::string> variables_;
  pid_t pid_ = 0;
  pid_t reader_ = 0;
  int restarts_ = 0;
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
