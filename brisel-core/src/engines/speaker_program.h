// The speaker program (brisel-speaker-trial), the one child in which the speaker models are ever
// run: brisel starts it to try a new or changed model (speaker_model_trial.h) and to do each
// separation's library work on a meeting's audio (speaker_work.h). Whatever a model makes the
// libraries do there ends this child at worst; the program reads how it ended and what it said.
//
//   <program> [options] embedding <model>                       answers "passed <width>"
//   <program> [options] segmentation <model> <embedding model>  answers "passed"
//     (or "refused <reason>", or "failed <reason>" when it could not try: its libraries do not
//     load; the trial's answer is one line)
//   <program> [options] separate <segmentation> <embedding> <width>
//   <program> [options] embed <embedding> <width>
//   <program> [options] find-fault <segmentation> <embedding> <width>
//     (<width>: the embedding model's as its trial measured it, 0 for the one its metadata states;
//     the meeting's 16 kHz samples on standard input, as little-endian 32-bit floats; the
//     answer's lines as speaker_work.h reads them; find-fault answers "refused ..." for the model
//     at fault or "done 0 0" for none)
// Options: --memory-mib N limits its own address space first; --parent PID makes it end with
// that process (and not start when that process is gone already); --samples N says how many
// samples come (any other number is no whole recording).
//
// The answer goes to standard output and nothing else does: what the libraries print there goes
// to standard error. An answered run exits 0; a bad argument list exits 2; running out of its
// memory bound writes kOutOfMemoryMark to standard error and exits kOutOfMemoryExit. A signal
// that ends it writes, before it does, kOwnSignalMark when the child raised it itself (a fault,
// an abort) and kSentSignalMark when another process sent it.
#pragma once

namespace brisel_core::engines::speaker_program {

inline constexpr int kOutOfMemoryExit = 3;
// Whether --memory-mib bounds the program's address space: not in a build with AddressSanitizer,
// which reserves terabytes of it for its shadow memory before main, so no bound could fit.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kBoundsItsMemory = false;
#else
inline constexpr bool kBoundsItsMemory = true;
#endif
inline constexpr const char* kOwnSignalMark = "brisel-speaker-trial: ended by a signal it raised itself";
inline constexpr const char* kSentSignalMark = "brisel-speaker-trial: ended by a signal another process sent";
inline constexpr const char* kOutOfMemoryMark = "brisel-speaker-trial: out of its memory bound";

// The program's whole work, from its arguments.
int run_program(int argc, char** argv);

}  // namespace brisel_core::engines::speaker_program
