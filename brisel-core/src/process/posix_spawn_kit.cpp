/*
 * Wraps the POSIX calls around a spawn: pipe creation, the child's signal attributes, SIGPIPE
 * suppression during writes and the wording of an exit.
 */
#include "process/posix_spawn_kit.h"

#include <pthread.h>
#include <string.h>

#include <cerrno>

namespace brisel_core::process::detail {

std::expected<std::pair<Fd, Fd>, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(strerror(errno)));
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

SpawnSetup::SpawnSetup() {
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // Ignored signals and the blocked mask survive exec, so both are reset here; without the flags
  // below the two sets would have no effect.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

SigpipeBlock::SigpipeBlock() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE pending before the block was not raised by our write, so the destructor then leaves
  // it pending.
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
}

SigpipeBlock::~SigpipeBlock() {
  if (!was_pending_) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    const timespec zero{0, 0};
    // The zero timeout makes this a poll that ends when no SIGPIPE is left. Restoring the mask
    // first could deliver the signal, whose default action ends the process.
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

std::string status_text(int exit_code, int signal) {
  if (signal != 0) {
    // Null for a number without a known name; the text then has the number alone.
    const char* abbrev = sigabbrev_np(signal);
    return abbrev ? "signal: " + std::to_string(signal) + " (SIG" + abbrev + ")" : "signal: " + std::to_string(signal);
  }
  return "exit status: " + std::to_string(exit_code);
}

}  // namespace brisel_core::process::detail
