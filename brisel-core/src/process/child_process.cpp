#include "process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace brisel_core::process {

namespace {

using Clock = std::chrono::steady_clock;

std::string system_error(int code) { return std::strerror(code); }

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// Reads what is there; false at end of stream (or a read error, which ends the stream too).
bool drain(int fd, std::string& into, std::size_t limit) {
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      const std::size_t room = limit > into.size() ? limit - into.size() : 0;
      into.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN;
  }
}

// Kills the child's whole group (it may have started helpers of its own), and the child itself in
// case it left the group.
void kill_child(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

bool RunResult::success() const { return ending == Ending::Exited && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string RunResult::status_text() const {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* name = ::sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "wait status: " + std::to_string(wait_status);
}

std::expected<RunResult, RunError> run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                       const RunOptions& options) {
  const auto fail = [](RunError::Stage stage, int code) { return std::unexpected(RunError{stage, system_error(code)}); };
  Fd out_read, out_write, err_read, err_write, wake_read, wake_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write) || !make_pipe(wake_read, wake_write)) {
    return fail(RunError::Stage::Spawn, errno);
  }
  for (const int fd : {out_read.get(), err_read.get(), wake_read.get(), wake_write.get()}) ::fcntl(fd, F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.reserve(arguments.size() + 1);
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv_text[0].c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return fail(RunError::Stage::Spawn, spawned);
  out_write.reset();
  err_write.reset();

  // The child's end is seen through a process descriptor where the kernel has them; otherwise
  // it is looked for every 50 ms.
  Fd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  std::uint64_t cancel_id = 0;
  if (options.cancel) {
    const int wake = wake_write.get();
    cancel_id = options.cancel->on_cancel([wake] { [[maybe_unused]] const auto n = ::write(wake, "x", 1); });
  }

  RunResult result;
  const auto deadline = options.time_limit ? std::optional(Clock::now() + *options.time_limit) : std::nullopt;
  bool reaped = false;
  bool out_open = true, err_open = true;
  for (;;) {
    if (!reaped) {
      const pid_t done = ::waitpid(pid, &result.wait_status, WNOHANG);
      if (done == pid) reaped = true;
      if (done < 0 && errno != EINTR) {
        const int code = errno;
        kill_child(pid);
        if (options.cancel) options.cancel->remove_on_cancel(cancel_id);
        return fail(RunError::Stage::Wait, code);
      }
    }
    if (reaped && !out_open && !err_open) break;
    if (options.cancel && options.cancel->is_cancelled()) {
      result.ending = RunResult::Ending::Cancelled;
      break;
    }
    int wait_ms = child.get() >= 0 ? -1 : 50;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        result.ending = RunResult::Ending::TimedOut;
        break;
      }
      wait_ms = wait_ms < 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : std::min<int>(wait_ms, static_cast<int>(left));
    }
    std::array<pollfd, 4> fds{{{out_open ? out_read.get() : -1, POLLIN, 0},
                               {err_open ? err_read.get() : -1, POLLIN, 0},
                               {wake_read.get(), POLLIN, 0},
                               {reaped ? -1 : child.get(), POLLIN, 0}}};
    // After the child is gone, its pipes can only be held open by something it left behind; give
    // that a moment rather than waiting for it.
    if (reaped) wait_ms = wait_ms < 0 ? 100 : std::min(wait_ms, 100);
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno != EINTR) {
      const int code = errno;
      kill_child(pid);
      if (!reaped) ::waitpid(pid, &result.wait_status, 0);
      if (options.cancel) options.cancel->remove_on_cancel(cancel_id);
      return fail(RunError::Stage::Wait, code);
    }
    if (out_open && fds[0].revents) out_open = drain(out_read.get(), result.standard_output, options.max_output_bytes);
    if (err_open && fds[1].revents) err_open = drain(err_read.get(), result.standard_error, options.max_output_bytes);
    if (reaped && ready == 0) break;
  }
  // Whatever the child left running still holds its pipes; it belongs to the child's group, which
  // exists as long as such a member does.
  if (reaped && (out_open || err_open)) ::kill(-pid, SIGKILL);

  if (options.cancel) options.cancel->remove_on_cancel(cancel_id);
  if (!reaped) {
    kill_child(pid);
    while (::waitpid(pid, &result.wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  return result;
}

}  // namespace brisel_core::process
