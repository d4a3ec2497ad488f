// What the two ways of running a program share: owned descriptors, close-on-exec pipes, the spawn
// attributes every child gets, and writing to a child's input without SIGPIPE. Internal to
// process/.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <expected>
#include <string>
#include <utility>

namespace brisel_core::process::detail {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  ~Fd() { close(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends close-on-exec, so no child inherits a pipe of another: only the ends dup2'ed onto its
// standard streams reach it.
std::expected<std::pair<Fd, Fd>, std::string> make_pipe();

void set_nonblocking(int fd);

// File actions and attributes for posix_spawn: default handling for every signal and an empty
// signal mask in the child, whatever this process has set.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Blocks SIGPIPE on this thread while a child's input is written, so a child that closes its
// input early gives EPIPE instead of ending this process; any SIGPIPE raised meanwhile is
// consumed before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// "exit status: 1", "signal: 9 (SIGKILL)".
std::string status_text(int exit_code, int signal);

}  // namespace brisel_core::process::detail
