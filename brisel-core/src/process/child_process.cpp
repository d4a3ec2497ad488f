#include "process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "process/posix_spawn_kit.h"
#include "sync/cancel_token.h"

extern char** environ;

namespace brisel_core::process {

namespace {

using detail::Fd;
using detail::make_pipe;
using detail::set_nonblocking;
using detail::SigpipeBlock;
using detail::SpawnSetup;
using Clock = std::chrono::steady_clock;

// How often a quiet child is checked for the time limit and the cancel token.
constexpr std::chrono::milliseconds kTick{50};
// How often the processor time of a child with a limit on it is read.
constexpr std::chrono::milliseconds kProcessorCheck{200};
// Once the child has exited, how long its pipes may stay open (held by a process it started)
// before the rest of its output is given up.
constexpr std::chrono::milliseconds kDrainAfterExit{250};

// Keeps the last `limit` bytes, trimming in large steps so appends stay cheap.
void append_tail(std::string& out, const char* data, std::size_t size, std::size_t limit) {
  out.append(data, size);
  if (out.size() > 2 * limit + 65536) out.erase(0, out.size() - limit);
}

void trim_tail(std::string& out, std::size_t limit) {
  if (out.size() > limit) out.erase(0, out.size() - limit);
}

void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string RunResult::status_text() const { return detail::status_text(exit_code, signal); }

std::expected<RunResult, std::string> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          const RunOptions& options) {
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in->first.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out->second.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err->second.get(), 2);
  // Each handed descriptor goes through a copy above every number it could be put at, so that
  // putting one in place never overwrites another still to be handed (nor a pipe's end).
  std::vector<Fd> handed;
  int highest = 2;
  for (const auto& [ours, theirs] : options.descriptors) highest = std::max(highest, theirs);
  for (const auto& [ours, theirs] : options.descriptors) {
    Fd copy(::fcntl(ours, F_DUPFD_CLOEXEC, highest + 1));
    if (!copy) return std::unexpected(std::string(strerror(errno)));
    posix_spawn_file_actions_adddup2(&setup.actions, copy.get(), theirs);
    handed.push_back(std::move(copy));
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ); rc != 0) {
    return std::unexpected(std::string(strerror(rc)));
  }
  if (options.started) options.started(pid);
  handed.clear();
  in->first.close();
  out->second.close();
  err->second.close();
  Fd to_child = std::move(in->second);
  Fd from_out = std::move(out->first);
  Fd from_err = std::move(err->first);
  set_nonblocking(to_child.get());
  set_nonblocking(from_out.get());
  set_nonblocking(from_err.get());

  SigpipeBlock sigpipe_block;
  RunResult result;
  std::size_t written = 0;
  if (options.input.empty()) to_child.close();

  const auto start = Clock::now();
  const bool limited = options.timeout.count() > 0;
  const auto deadline = start + options.timeout;
  const bool processor_limited = options.processor_time_limit.count() > 0;
  Clock::time_point next_processor_check = start;
  bool exited = false;
  int status = 0;
  Clock::time_point drain_deadline{};
  char buffer[65536];

  // A child already reaped is never signalled: its number may belong to another process by now.
  auto kill_child = [&] {
    if (exited) return;
    ::kill(pid, SIGKILL);
    reap(pid, status);
    exited = true;
  };

  while (from_out || from_err || to_child) {
    if (options.cancel && options.cancel->is_cancelled()) {
      result.cancelled = !exited;
      kill_child();
      break;
    }
    const auto now = Clock::now();
    if (limited && now >= deadline) {
      result.timed_out = !exited;
      kill_child();
      break;
    }
    if (exited && now >= drain_deadline) break;
    if (processor_limited && !exited && now >= next_processor_check) {
      next_processor_check = now + kProcessorCheck;
      if (const auto used = processor_time(pid); used && *used >= options.processor_time_limit) {
        result.processor_time_exceeded = true;
        kill_child();
        break;
      }
    }

    pollfd fds[3];
    nfds_t count = 0;
    int out_slot = -1, err_slot = -1, in_slot = -1;
    if (from_out) {
      out_slot = static_cast<int>(count);
      fds[count++] = {from_out.get(), POLLIN, 0};
    }
    if (from_err) {
      err_slot = static_cast<int>(count);
      fds[count++] = {from_err.get(), POLLIN, 0};
    }
    if (to_child) {
      in_slot = static_cast<int>(count);
      fds[count++] = {to_child.get(), POLLOUT, 0};
    }
    auto wait = kTick;
    if (limited) wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
    const int ready = ::poll(fds, count, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) break;

    auto drain = [&](int slot, Fd& fd, std::string& text) {
      if (slot < 0 || !(fds[slot].revents & (POLLIN | POLLHUP | POLLERR))) return;
      for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
          append_tail(text, buffer, static_cast<std::size_t>(n), options.max_output_bytes);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        fd.close();  // end of the stream, or an error that ends it
        return;
      }
    };
    if (ready > 0) {
      drain(out_slot, from_out, result.stdout_text);
      drain(err_slot, from_err, result.stderr_text);
      if (in_slot >= 0 && (fds[in_slot].revents & (POLLOUT | POLLERR | POLLHUP))) {
        while (written < options.input.size()) {
          const ssize_t n = ::write(to_child.get(), options.input.data() + written, options.input.size() - written);
          if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          result.input_error = n == 0 ? std::string("the program accepted no more input") : std::string(strerror(errno));
          to_child.close();
          break;
        }
        if (to_child && written >= options.input.size()) to_child.close();
      }
    }

    if (!exited) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        exited = true;
        drain_deadline = Clock::now() + kDrainAfterExit;
        if (to_child) {
          if (written < options.input.size() && result.input_error.empty()) result.input_error = strerror(EPIPE);
          to_child.close();
        }
      }
    }
  }

  if (!exited) {
    // Its output is closed; it should be about to end. Wait for it under the same limits.
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) break;
      if (processor_limited) {
        if (const auto used = processor_time(pid); used && *used >= options.processor_time_limit) {
          result.processor_time_exceeded = true;
          ::kill(pid, SIGKILL);
          reap(pid, status);
          break;
        }
      }
      if ((options.cancel && options.cancel->is_cancelled()) || (limited && Clock::now() >= deadline)) {
        (options.cancel && options.cancel->is_cancelled() ? result.cancelled : result.timed_out) = true;
        ::kill(pid, SIGKILL);
        reap(pid, status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  trim_tail(result.stdout_text, options.max_output_bytes);
  trim_tail(result.stderr_text, options.max_output_bytes);
  return result;
}

std::optional<std::chrono::nanoseconds> busy_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // Nanoseconds on a processor, then nanoseconds runnable but waiting for one.
  if (std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat"); in) {
    unsigned long long on_cpu = 0;
    unsigned long long waiting = 0;
    if (in >> on_cpu >> waiting) return std::chrono::nanoseconds(on_cpu + waiting);
  }
  // Without scheduler statistics: the processor time alone.
  return processor_time(pid);
}

std::optional<std::chrono::nanoseconds> processor_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // The user and system time of the whole process: fields 14 and 15 of /proc/<pid>/stat in clock
  // ticks, counted after the command name's closing parenthesis, which may hold spaces and
  // parentheses of its own.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (std::sscanf(line.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  return std::chrono::nanoseconds((user + system) * (1'000'000'000ull / static_cast<unsigned long long>(ticks)));
}

}  // namespace brisel_core::process
