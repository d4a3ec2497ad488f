// A program that runs beside this one for as long as it is needed, spoken to through its standard
// input and output line by line, where `run` (child_process.h) runs a program to its end.
//
// Same start rules as `run`: an argument vector (never a shell), no descriptor of ours but the
// pipes and the standard error it shares with this process, default signal handling and an empty
// signal mask. Its output is read on a thread of its own into whole lines; the waits for a line and
// for the exit run on the shared clock, so tests move them with a ManualClock.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "error/typed_error.h"
#include "sync/clock.h"

namespace brisel_core::sync {
class CancelToken;
}

namespace brisel_core::process {

struct StreamedChildOptions {
  // Set, or replaced, in the environment the program inherits from this process.
  std::vector<std::pair<std::string, std::string>> environment{};
};

// How a child ended.
struct ExitStatus {
  int exit_code = -1;  // the exit status when it exited, else -1
  int signal = 0;      // the signal that ended it, else 0
  // "exit status: 0", "signal: 9 (SIGKILL)".
  std::string text() const;
};

// One answer of `read_line`.
struct LineRead {
  enum class Kind {
    Line,       // `text` holds the line, without its line feed (the last piece before the end of the output also counts)
    End,        // the output ended with nothing more to read
    Failed,     // reading failed: `text` holds the system's reason
    TimedOut,   // the deadline passed first
    Cancelled,  // the token was cancelled first
  };
  Kind kind = Kind::End;
  std::string text;
};

// Why `write` stopped before all was written. Failed carries the system's reason ("Broken pipe"
// once the child is gone or closed its input; this process never gets SIGPIPE) or "the input is
// closed" after `close_input`; TimedOut's text is "timed out", Cancelled's "cancelled".
enum class WriteFailure { Failed, TimedOut, Cancelled };
using WriteError = error::TypedError<WriteFailure>;

class StreamedChild {
 public:
  // Starts `program` (a path; never looked up in PATH) with `args` (argument 0 is the program's
  // own name), its standard input and output piped to us and its standard error shared with this
  // process. Fails only when it cannot be started, with the system's reason.
  static std::expected<std::unique_ptr<StreamedChild>, std::string> start(const std::filesystem::path& program,
                                                                          const std::vector<std::string>& args,
                                                                          const StreamedChildOptions& options = {});

  // A child still running is killed (SIGKILL) and reaped; the pipes are closed.
  ~StreamedChild();
  StreamedChild(const StreamedChild&) = delete;
  StreamedChild& operator=(const StreamedChild&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to the child's input, waiting while the pipe is full. Fails when the
  // child takes no more, after `close_input`, or Cancelled when `cancel` is cancelled meanwhile.
  std::expected<void, WriteError> write(std::string_view bytes, const sync::CancelToken* cancel = nullptr);
  // The same, failing TimedOut once `deadline` of `clock` has come while the pipe is still full: a
  // child that stopped reading cannot hold the writer for ever.
  std::expected<void, WriteError> write_until(std::string_view bytes, sync::Clock& clock, sync::SteadyTime deadline,
                                              const sync::CancelToken* cancel = nullptr);

  // Closes our end of the child's input: the child reads the end of its input.
  void close_input();

  // The next line the child wrote, waiting until `deadline` of `clock` or until `cancel` is
  // cancelled. Lines are kept in order until read; one reader at a time.
  LineRead read_line(sync::Clock& clock, sync::SteadyTime deadline, const sync::CancelToken* cancel = nullptr);

  // Waits until the child has exited or `deadline` of `clock` has come: its status, or none while
  // it still runs.
  std::optional<ExitStatus> wait_until(sync::Clock& clock, sync::SteadyTime deadline);

  // Kills the child (SIGKILL) unless it has ended already, and waits for its end.
  ExitStatus kill();

  // Whether the child can answer nothing more: it has exited (reaped or not yet), or its output
  // has ended. Does not wait.
  bool has_ended() const;

 private:
  StreamedChild() = default;
  void pump();
  void take_output(const char* data, std::size_t size);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_ = -1;
  int output_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::string partial_;
  bool output_ended_ = false;
  std::string output_error_;
  std::optional<ExitStatus> exit_;
  std::mutex input_mutex_;
  std::thread pump_;
};

}  // namespace brisel_core::process
