// What the tests on the private PulseAudio server share: its settings from the environment
// (scripts/with-pulse-server sets them) and running its tools (pactl, paplay) to their end.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_audio_host.h"
#include "support/eventually.h"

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

// Runs a program to its end and gives what it wrote on its standard output (empty when it could
// not start).
inline std::string output_of(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; started && (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  if (started) waitpid(pid, nullptr, 0);
  return out;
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
// one burst, and a stream opened meanwhile misses the rest of it).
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

  // Kills the daemon as a crash would and, `away` later, starts a new one on the same socket, the
  // way a desktop restarts its sound server: it answers as soon as it is up, before its sink has
  // settled (a steady server's reader comes up with it, as a desktop's other clients do); whether
  // it started.
  bool restart(std::chrono::milliseconds away = std::chrono::milliseconds(0)) {
    end(SIGKILL);
    std::this_thread::sleep_for(away);
    spawn(dir_, socket_);
    return pid_ > 0;
  }

  // Kills the daemon as a crash would, for good.
  void kill() { end(SIGKILL); }

  // `pactl` on this server with `args`; what it printed.
  std::string pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"pactl", "--server=" + address()});
    return output_of(std::move(args));
  }
  // Loads a module ("module-null-sink sink_name=..."); its index, or -1. A null sink gets a
  // low-latency reader on its monitor, as the first one has, so that it delivers steadily.
  int load(const std::string& module, const std::string& arguments, const std::string& sink_name = "") {
    const std::string index = pactl({"load-module", module, arguments});
    if (index.empty()) return -1;
    if (!sink_name.empty()) {
      readers_.push_back(launch({"parec", "--server=" + address(), "--device=" + sink_name + ".monitor", "--latency-msec=10"}, dir_, true));
    }
    return std::stoi(index);
  }
  // The streams of the program's own form (mono 32-bit float at 48 kHz; the tools record 16-bit)
  // that record from the source named `source` now.
  int captures_of(const std::string& source) const {
    std::string index;
    std::istringstream sources(pactl({"list", "short", "sources"}));
    for (std::string line; std::getline(sources, line);) {
      std::istringstream fields(line);
      std::string number, name;
      fields >> number >> name;
      if (name == source) index = number;
    }
    if (index.empty()) return 0;
    int count = 0;
    std::istringstream outputs(pactl({"list", "short", "source-outputs"}));
    for (std::string line; std::getline(outputs, line);) {
      std::istringstream fields(line);
      std::string number, on, client, driver, format, channels;
      fields >> number >> on >> client >> driver >> format >> channels;
      count += on == index && format == "float32le" && channels == "1ch";
    }
    return count;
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
    // A server that never answers shows in the test's own first wait for it.
    (void)eventually(
        [&] {
          const pid_t probe = launch({"pactl", server, "info"}, runtime, true);
          int status = 0;
          return probe > 0 && waitpid(probe, &status, 0) == probe && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    reader_ = launch({"parec", server, "--device=own_sink.monitor", "--latency-msec=10"}, runtime, true);
    // A null sink read by nobody hands its audio out in bursts of about 2 s; with a reader it
    // settles into a steady flow, which no call can be asked about, only waited for.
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
    for (pid_t& reader : readers_) stop(reader, SIGTERM);
    readers_.clear();
    stop(reader_, SIGTERM);
    stop(pid_, signal);
  }

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  bool steady_ = false;
  std::vector<std::string> variables_;
  pid_t pid_ = 0;
  pid_t reader_ = 0;
  std::vector<pid_t> readers_;
};

// An audio host on `server` whose calls give up after `call_limit`.
inline std::shared_ptr<platform::audio_host::AudioHost> host_on(const OwnPulseServer& server, std::chrono::milliseconds call_limit) {
  platform::pulse_audio::PulseOptions options;
  options.server = server.address();
  options.call_limit = call_limit;
  return platform::pulse_audio::make_pulse_audio_host("Brisel tests", options);
}

}  // namespace app_lib::test_support::pulse
