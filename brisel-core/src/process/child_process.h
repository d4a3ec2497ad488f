// Runs an outside program to its end: an argument vector (never a shell), its standard input fed
// from memory, its standard output and error collected at the same time, so that neither side
// can fill a pipe and stall the other. A time limit or a cancel token kills it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel_core::sync {
class CancelToken;
}

namespace brisel_core::process {

struct RunOptions {
  // Bytes written to the program's standard input, which is closed after them. Without input
  // the program reads an empty, closed pipe.
  std::string_view input;
  // Killed (SIGKILL) when it runs longer than this; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Killed when this is cancelled; may be null.
  const sync::CancelToken* cancel = nullptr;
  // Of each output stream only the last this many bytes are kept: a chatty program cannot make
  // the caller hold its whole output.
  std::size_t max_output_bytes = 1 << 20;
  // Told the child's process id once it runs (on the calling thread, before the wait begins), for
  // a caller that watches it meanwhile; may be empty. The id is the child's only until the run
  // returns.
  std::function<void(pid_t)> started{};
  // Descriptors of ours the child gets, each at the number paired with it (3 and up): a file it
  // is handed open rather than by a path that may lead elsewhere by then. Ours stay as they are.
  std::vector<std::pair<int, int>> descriptors{};
  // Killed (SIGKILL) once it has used this much processor time (all its threads, as the system
  // counts it); zero means no limit. Unlike `timeout`, a machine too loaded to run it does not
  // use this up.
  std::chrono::milliseconds processor_time_limit{0};
};

struct RunResult {
  int exit_code = -1;      // the exit status when the program exited, else -1
  int signal = 0;          // the signal that ended it, else 0
  bool timed_out = false;  // killed because the time limit passed
  bool cancelled = false;  // killed because the token was cancelled
  bool processor_time_exceeded = false;  // killed because it used its processor time
  std::string stdout_text;
  std::string stderr_text;
  // Standard input could not be written whole (the program ended or closed it first): the
  // system's reason, else empty.
  std::string input_error;

  bool success() const { return exit_code == 0 && signal == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)".
  std::string status_text() const;
};

// How long the process `pid` has spent on a processor or waiting in the run queue for one, so
// far: it grows while the process works or is merely starved of processor time on a loaded
// machine, and stands still while it waits on something else (a pipe, a file, a signal that
// stopped it). None when it cannot be read (the process ended, or there is no /proc).
std::optional<std::chrono::nanoseconds> busy_time(pid_t pid);

// The processor time the process `pid` has used so far, in user and system mode, over all its
// threads; none when it cannot be read.
std::optional<std::chrono::nanoseconds> processor_time(pid_t pid);

// Starts `program` (a path; never looked up in PATH) with `args` (argument 0 is the program's own
// path) and waits for its end. Fails only when it cannot be started, with the system's reason.
// The child gets no descriptor of ours but the three pipes and those `options` hands it, default
// signal handling and an empty signal mask; writing to a pipe it closed never raises SIGPIPE in
// this process.
std::expected<RunResult, std::string> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          const RunOptions& options = {});

}  // namespace brisel_core::process
