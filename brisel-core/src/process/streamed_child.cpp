/*
 * Starts a child with piped input and output and keeps one thread, pump(), that turns its output
 * into queued lines and records its exit. Readers and waiters sleep on changed_ until pump()
 * changes the state under mutex_; writers go straight to the input pipe under input_mutex_, so a
 * blocked write does not stop output from being collected. A process descriptor, not the pid, is
 * used to kill, watch and reap the child once it is set up. A wake pipe lets the destructor stop
 * the thread before the descriptors are closed.
 */
#include "process/streamed_child.h"

#include <poll.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "process/posix_spawn_kit.h"
#include "sync/cancel_token.h"

extern char** environ;

namespace brisel_core::process {
namespace {

using detail::Fd;

// How often a write into a full pipe looks at its cancel token.
constexpr int kWriteTickMs = 100;
// The output is read in pieces of this size.
constexpr std::size_t kReadChunk = 8192;

// This process's environment with `changes` applied, as "NAME=value" entries.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    // An inherited entry whose name is being changed is left out, so the child does not see two
    // values for it: with a change to LANG, "LANG=C" is dropped here and the new entry is appended
    // below.
    bool replaced = false;
    for (const auto& change : changes) replaced = replaced || change.first == name;
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : changes) entries.push_back(name + "=" + value);
  return entries;
}

// The result points into `texts`, which must outlive it and stay unmodified until the spawn. The
// closing null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The system calls themselves: Debian 12's C library declares its wrappers without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void kill_by_pidfd(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

// Reaps the child behind `pidfd`, blocking until it has ended.
ExitStatus reap_pidfd(int pidfd) {
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
  }
  ExitStatus status;
  // WEXITED reports ended children, not stopped ones, so any code but CLD_EXITED here means death
  // by a signal, and si_status then holds the signal number instead of the exit code.
  if (info.si_code == CLD_EXITED) {
    status.exit_code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

}  // namespace

std::string ExitStatus::text() const { return detail::status_text(exit_code, signal); }

std::expected<std::unique_ptr<StreamedChild>, std::string> StreamedChild::start(const std::filesystem::path& program,
                                                                                const std::vector<std::string>& args,
                                                                                const StreamedChildOptions& options) {
  auto in = detail::make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = detail::make_pipe();
  if (!out) return std::unexpected(out.error());
  auto wake = detail::make_pipe();
  if (!wake) return std::unexpected(wake.error());

  detail::SpawnSetup setup;
  // The child gets the read end of `in` and the write end of `out`. Our copies of those two ends
  // close when this function returns; if we kept the output's write end open, pump() would never
  // read the end of the output.
  posix_spawn_file_actions_adddup2(&setup.actions, in->first.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out->second.get(), 1);
  // It lives long: nothing of ours may stay open in it, not even a descriptor some library opened
  // without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  std::vector<std::string> arg_texts(args.begin(), args.end());
  auto argv = pointers(arg_texts);
  auto env_texts = environment_with(options.environment);
  auto envp = pointers(env_texts);

  pid_t pid = 0;
  if (const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data()); rc != 0) {
    return std::unexpected(std::string(strerror(rc)));
  }
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    // Saved before the cleanup calls below can overwrite errno. The child is already running at
    // this point, so it is killed and reaped by pid; an unreaped pid cannot be reused, so the
    // signal reaches the right process.
    const std::string reason = strerror(errno);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(reason);
  }

  std::unique_ptr<StreamedChild> child(new StreamedChild());
  child->pid_ = pid;
  child->pidfd_ = pidfd;
  // From here the object owns the descriptors, and its destructor closes them.
  child->input_ = in->second.release();
  child->output_ = out->first.release();
  child->wake_read_ = wake->first.release();
  child->wake_write_ = wake->second.release();
  // pump() reads until EAGAIN and write_until() checks its token and deadline on EAGAIN; with
  // blocking descriptors both could hang inside the system call.
  detail::set_nonblocking(child->input_);
  detail::set_nonblocking(child->output_);
  // Started last, because the thread uses the descriptors set above as soon as it runs.
  child->pump_ = std::thread([raw = child.get()] { raw->pump(); });
  return child;
}

StreamedChild::~StreamedChild() {
  {
    std::lock_guard lock(mutex_);
    if (!exit_) kill_by_pidfd(pidfd_);
  }
  // The byte ends pump()'s poll even when a descendant of the child still holds the output open.
  // Joining comes before the closes, so the thread cannot poll a closed or reused descriptor.
  const char stop = 1;
  while (::write(wake_write_, &stop, 1) < 0 && errno == EINTR) {
  }
  if (pump_.joinable()) pump_.join();
  // pump() may have left on the wake byte before it saw the exit. After the join no other thread
  // of ours reaps, so the child is reaped once, here or there.
  if (!exit_) exit_ = reap_pidfd(pidfd_);
  for (int fd : {input_, output_, pidfd_, wake_read_, wake_write_}) {
    if (fd >= 0) ::close(fd);
  }
}

// An unfinished line stays in partial_ between calls: "ab\ncd" followed by "e\n" gives the lines
// "ab" and "cde". Readers are woken only when a line was completed.
void StreamedChild::take_output(const char* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  bool added = false;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines_.push_back(std::move(partial_));
      partial_.clear();
      added = true;
    } else {
      partial_.push_back(data[i]);
    }
  }
  if (added) changed_.notify_all();
}

// The reading thread: whole lines from the output, and the exit status once the child ends.
void StreamedChild::pump() {
  bool reading = true;
  bool running = true;
  char buffer[kReadChunk];
  // The two ends come in either order: a child can exit with output still in the pipe, or close
  // its output and run on. The loop goes on until both have been seen.
  while (reading || running) {
    // poll skips negative descriptors, so a finished source is switched off with -1; otherwise its
    // lasting readiness would make the loop spin.
    pollfd fds[3] = {{wake_read_, POLLIN, 0}, {reading ? output_ : -1, POLLIN, 0}, {running ? pidfd_ : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents) {
      for (;;) {
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n > 0) {
          take_output(buffer, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Reached at the end of the output (0) or on a real error. A last piece without a line
        // feed is queued before the end is announced, so the reader gets it as a line.
        std::lock_guard lock(mutex_);
        if (n < 0) output_error_ = strerror(errno);
        if (!partial_.empty()) lines_.push_back(std::move(partial_));
        partial_.clear();
        output_ended_ = true;
        reading = false;
        changed_.notify_all();
        break;
      }
    }
    if (fds[2].revents) {
      // Does not block for long, since the descriptor is readable once the child has exited;
      // reaping before taking the mutex keeps readers free meanwhile.
      ExitStatus status = reap_pidfd(pidfd_);
      std::lock_guard lock(mutex_);
      exit_ = status;
      running = false;
      changed_.notify_all();
    }
  }
}

std::expected<void, WriteError> StreamedChild::write(std::string_view bytes, const sync::CancelToken* cancel) {
  return write_until(bytes, *sync::system_clock(), sync::SteadyTime::max(), cancel);
}

std::expected<void, WriteError> StreamedChild::write_until(std::string_view bytes, sync::Clock& clock, sync::SteadyTime deadline,
                                                           const sync::CancelToken* cancel) {
  // Held for the whole write, so the bytes of two writers do not mix and close_input() cannot
  // close the descriptor in between.
  std::lock_guard input_lock(input_mutex_);
  if (input_ < 0) return std::unexpected(WriteError(WriteFailure::Failed, "the input is closed"));
  detail::SigpipeBlock no_sigpipe;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Token and deadline are looked at only when the pipe is full, so bytes that fit are written
      // even after either has come. What was already written stays with the child when this fails.
      if (cancel && cancel->is_cancelled()) return std::unexpected(WriteError(WriteFailure::Cancelled, "cancelled"));
      if (clock.now() >= deadline) return std::unexpected(WriteError(WriteFailure::TimedOut, "timed out"));
      // Bounded by the tick because neither the token nor the caller's clock can wake this poll.
      pollfd fd{input_, POLLOUT, 0};
      ::poll(&fd, 1, kWriteTickMs);
      continue;
    }
    return std::unexpected(WriteError(WriteFailure::Failed, n == 0 ? "the program accepted no more input" : strerror(errno)));
  }
  return {};
}

void StreamedChild::close_input() {
  // Waits for a write in progress. The -1 makes a second call do nothing and lets later writes
  // fail before touching a descriptor number that may have been reused.
  std::lock_guard input_lock(input_mutex_);
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

LineRead StreamedChild::read_line(sync::Clock& clock, sync::SteadyTime deadline, const sync::CancelToken* cancel) {
  // The wake takes our mutex before it notifies, so a reader about to wait cannot miss it.
  std::uint64_t watch = 0;
  if (cancel) {
    watch = cancel->on_cancel([this] {
      { std::lock_guard lock(mutex_); }
      changed_.notify_all();
    });
  }
  LineRead read;
  {
    std::unique_lock lock(mutex_);
    const auto cancelled = [cancel] { return cancel && cancel->is_cancelled(); };
    clock.wait_until(lock, changed_, deadline, [&] { return !lines_.empty() || output_ended_ || cancelled(); });
    // Queued lines come before the end, a cancellation or a passed deadline, so output already
    // received is not lost. The end flag stays set, so reading on after the last line gives End or
    // Failed again.
    if (!lines_.empty()) {
      read = {LineRead::Kind::Line, std::move(lines_.front())};
      lines_.pop_front();
    } else if (output_ended_) {
      read = output_error_.empty() ? LineRead{LineRead::Kind::End, {}} : LineRead{LineRead::Kind::Failed, output_error_};
    } else {
      read.kind = cancelled() ? LineRead::Kind::Cancelled : LineRead::Kind::TimedOut;
    }
  }
  // Removed with our mutex released: a running wake may be waiting for it.
  if (cancel) cancel->remove_on_cancel(watch);
  return read;
}

std::optional<ExitStatus> StreamedChild::wait_until(sync::Clock& clock, sync::SteadyTime deadline) {
  std::unique_lock lock(mutex_);
  clock.wait_until(lock, changed_, deadline, [&] { return exit_.has_value(); });
  // Empty when the deadline came first.
  return exit_;
}

bool StreamedChild::has_ended() const {
  {
    std::lock_guard lock(mutex_);
    if (exit_ || output_ended_) return true;
  }
  // The reading thread may not have looked yet: the process descriptor is readable from the
  // moment the child exits.
  pollfd fd{pidfd_, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

ExitStatus StreamedChild::kill() {
  std::unique_lock lock(mutex_);
  if (!exit_) kill_by_pidfd(pidfd_);
  // pump() does the reaping and stores the status; the wait releases the mutex so that it can. A
  // child that had already ended keeps its own status.
  changed_.wait(lock, [&] { return exit_.has_value(); });
  return *exit_;
}

}  // namespace brisel_core::process
