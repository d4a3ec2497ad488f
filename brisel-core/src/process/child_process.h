// Runs an outside program to its end, reading its output as it comes, within a time limit and a
// cancel token. The child gets an empty standard input and its own process group, so that ending
// it also ends whatever it started.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sync/cancel_token.h"

namespace brisel_core::process {

struct RunOptions {
  // Past this the child's group is killed; none waits for as long as it takes.
  std::optional<std::chrono::milliseconds> time_limit;
  // Cancelling kills the child's group. Null: not cancellable.
  const sync::CancelToken* cancel = nullptr;
  // Of each of standard output and standard error only this many bytes are kept; the rest is
  // read and dropped, so a chatty child never blocks on a full pipe.
  std::size_t max_output_bytes = 256 * 1024;
};

struct RunResult {
  enum class Ending { Exited, TimedOut, Cancelled };
  Ending ending = Ending::Exited;
  int wait_status = 0;  // as waitpid reports it
  std::string standard_output;
  std::string standard_error;

  // True when the program ran to its end and exited with 0.
  bool success() const;
  // "exit status: 1", "signal: 9 (SIGKILL)".
  std::string status_text() const;
};

struct RunError {
  enum class Stage { Spawn, Wait };
  Stage stage = Stage::Spawn;
  std::string message;  // the system's reason
};

// Starts `program` (a path, not looked up in PATH) with `arguments` (argv[1..]) and waits for it.
std::expected<RunResult, RunError> run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                       const RunOptions& options = {});

}  // namespace brisel_core::process
