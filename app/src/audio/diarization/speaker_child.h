// The speaker program (brisel-speaker-trial, beside the program) as a child of this one: the only
// place the speaker models are ever run (brisel-core/src/engines/speaker_program.h). A child
// ends with the program that started it, under a wall-time, a processor-time and a memory bound,
// and how it ended is read here in plain words:
//   - it answered;
//   - it ended itself (a fault or an abort of its own, or the library's exit): the work's models
//     are at fault, and only this refuses one;
//   - another process ended it (the system's out-of-memory killer, a user), it ran past a time
//     bound (a loaded machine may leave it no processor), or it ran out of its memory bound: the
//     work fails and the models are kept;
//   - the work was stopped (its meeting is being erased or deleted): it is ended at once, and the
//     models are kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "process/child_process.h"

namespace brisel_core::sync {
class CancelToken;
}

namespace app_lib::audio::diarization {
class ModelFile;
}

namespace app_lib::audio::diarization::speaker_child {

struct Limits {
  std::filesystem::path program{};  // empty: brisel-speaker-trial beside the running program
  std::chrono::milliseconds time{120'000};
  std::chrono::milliseconds processor_time{0};  // none
  std::uint64_t memory_mib = 2048;  // the child's address space: some ten times what the published models need
};

// The bounds of a child that works on `samples` samples of a meeting (16 kHz): `base` plus, for
// each second of audio, a second of processor time (the published models need a small part of
// that), ten seconds of wall time per processor second, and memory for eight copies of the
// samples.
Limits work_limits(std::size_t samples, const Limits& base = {});

struct End {
  enum class Kind {
    Answered,     // it exited 0: `run.stdout_text` holds its answer
    EndedItself,  // its own signal, or an exit that is not its answer: the models are at fault
    Ended,        // another process's signal, a time or memory bound: not the models' fault
    NotRun,       // it could not be started, or refused its arguments
    Stopped,      // `cancel` was cancelled: it was ended for that
  };
  Kind kind = Kind::NotRun;
  // What happened, in words that follow "the speaker library ..." or a model's name: "ended by
  // signal: 6 (SIGABRT) (malloc(): invalid size (unsorted))", "was ended by another process
  // (signal: 9 (SIGKILL)); the machine may be short of memory", "ran past its 120 s".
  std::string reason;
  brisel_core::process::RunResult run;
};

// Runs the program with `args`, `input` on its standard input (samples: it is told how many) and
// `files` handed to it open, the i-th at handed_path(i). Blocks until it ends, or until `cancel`
// (may be null) is cancelled, which ends it within moments.
End run(const Limits& limits, const std::vector<std::string>& args, std::string_view input, std::span<const ModelFile* const> files,
        const brisel_core::sync::CancelToken* cancel = nullptr);

// The path by which a child opens the i-th file handed to it.
std::string handed_path(std::size_t i);

}  // namespace app_lib::audio::diarization::speaker_child
