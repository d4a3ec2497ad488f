#include "engines/speaker_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/onnx_runtime.h"
#include "engines/sherpa_onnx_api.h"
#include "engines/speaker_graphs.h"
#include "engines/speaker_model_trial.h"
#include "engines/speaker_work.h"

namespace brisel_core::engines::speaker_program {

namespace {

namespace work = speaker_work;

// --- What the child does before any library runs ---

// The signals a process ends by when it goes wrong in itself.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Async-signal-safe: only write(2), signal(2) and raise(3). A fault of the kernel's (a positive
// code) or a signal this process sent itself (abort, raise) is its own; another sender's is not.
void on_fatal_signal(int number, siginfo_t* info, void*) {
  const bool own = info->si_code > 0 || ((info->si_code == SI_TKILL || info->si_code == SI_USER) && info->si_pid == ::getpid());
  const char* mark = own ? kOwnSignalMark : kSentSignalMark;
  (void)!::write(2, "\n", 1);
  (void)!::write(2, mark, std::strlen(mark));
  (void)!::write(2, "\n", 1);
  ::signal(number, SIG_DFL);
  ::raise(number);
}

void out_of_memory() {
  write_all(2, std::string("\n") + kOutOfMemoryMark + "\n");
  std::_Exit(kOutOfMemoryExit);
}

void watch_for_own_end() {
  // A stack overflow is a fault too: the handler needs a stack of its own.
  static char alternate[1 << 16];
  stack_t stack{};
  stack.ss_sp = alternate;
  stack.ss_size = sizeof alternate;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int number : kFaultSignals) ::sigaction(number, &action, nullptr);
  std::set_new_handler([] { out_of_memory(); });
}

// The descriptor the answer goes to: standard output as it was given, while standard output
// itself now leads to standard error, so that nothing the libraries print can pass for an answer.
int take_answer_stream() {
  const int answer = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (answer < 0) return 1;
  ::dup2(2, 1);
  return answer;
}

std::optional<std::uint64_t> count_of(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// --- The meeting's audio ---

// All of standard input as samples, read straight into them; none when it is not whole floats,
// not the `expected` count (when one was given), or cannot be read. What the libraries are then
// handed is audio within full scale: a sample that is not a number becomes silence and one past
// full scale is full scale, so that no model is run, or judged (find-fault), on values no
// recording holds.
std::optional<std::vector<float>> read_samples(std::optional<std::uint64_t> expected) {
  std::vector<float> samples(expected ? static_cast<std::size_t>(*expected) : std::size_t{1} << 20);
  std::size_t bytes = 0;
  for (;;) {
    if (samples.size() * sizeof(float) - bytes < (1 << 16)) samples.resize(samples.size() * 2);
    char* at = reinterpret_cast<char*>(samples.data()) + bytes;
    const ssize_t n = ::read(0, at, samples.size() * sizeof(float) - bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes += static_cast<std::size_t>(n);
  }
  if (bytes % sizeof(float) != 0 || (expected && bytes / sizeof(float) != *expected)) return std::nullopt;
  samples.resize(bytes / sizeof(float));
  for (float& sample : samples) sample = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
  return samples;
}

// --- The modes ---

std::string flattened(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

int trial(int answer, const std::vector<std::string>& args) {
  // What a trial needs of its own before it can say anything of a model: the libraries, loaded.
  // Without them (none installed, or too little memory to map them) it could not try.
  std::string said;
  if (auto api = sherpa_onnx::shared_api(); !api) {
    said = "failed " + api.error();
  } else if (auto runtime = ensure_onnx_runtime_available(); !runtime) {
    said = "failed " + runtime.error();
  } else if (args.size() == 2 && args[0] == "embedding") {
    auto width = speaker_model_trial::try_embedding_model(args[1]);
    said = width ? "passed " + std::to_string(*width) : "refused " + width.error();
  } else {
    auto tried = speaker_model_trial::try_segmentation_model(args[1], args[2]);
    said = tried ? std::string("passed") : "refused " + tried.error();
  }
  write_all(answer, flattened(said) + "\n");
  return 0;
}

int work_on_audio(int answer, const std::vector<std::string>& args, std::size_t width, std::optional<std::uint64_t> expected) {
  const std::string& mode = args[0];
  if (width == 0) {
    // Models used untried (a build told to skip the trial): the width their metadata states is
    // the one every embedding must have.
    const std::string& embedding_model = mode == "embed" ? args[1] : args[2];
    if (auto graph = speaker_graphs::EmbeddingGraph::open(embedding_model)) width = (*graph)->stated_width();
  }
  auto samples = read_samples(expected);
  if (!samples) {
    write_all(answer, work::error_line({work::WorkError::Kind::NoResult, std::nullopt, "the audio it was handed is not whole samples"}));
    return 0;
  }
  const work::PhaseSink phase = [answer](std::string_view step) { write_all(answer, work::phase_line(step)); };
  if (mode == "embed") {
    auto voice = work::embed(*samples, work::sherpa_extractor(args[1], width), phase);
    write_all(answer, voice ? work::voice_line(*voice) : work::error_line(voice.error()));
    return 0;
  }
  const std::string& segmentation = args[1];
  const std::string& embedding = args[2];
  if (mode == "find-fault") {
    phase("find-fault");
    auto fault = work::find_fault(*samples, segmentation, embedding, width);
    write_all(answer, fault ? work::error_line(*fault) : std::string("done 0 0\n"));
    return 0;
  }
  auto separated = work::separate(*samples, work::sherpa_diarizer(segmentation, embedding), work::sherpa_extractor(embedding, width), phase,
                                  [](const std::string& why) { write_all(2, "The extractor could not be made: " + flattened(why) + "\n"); });
  if (separated) {
    write_all(answer, work::separated_lines(*separated));
    return 0;
  }
  work::WorkError error = separated.error();
  if (error.kind == work::WorkError::Kind::NotSetUp) {
    phase("separation-unloadable");
    error.model = work::unloadable_model(segmentation, embedding, width);
  }
  write_all(answer, work::error_line(error));
  return 0;
}

bool known(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "embedding") return true;
  if (args.size() == 3 && args[0] == "segmentation") return true;
  if (args.size() == 3 && args[0] == "embed") return true;
  return args.size() == 4 && (args[0] == "separate" || args[0] == "find-fault");
}

}  // namespace

int run_program(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::uint64_t> samples;
  while (args.size() >= 2 && args[0].starts_with("--")) {
    const auto value = count_of(args[1]);
    if (!value || (*value == 0 && args[0] != "--samples")) return 2;
    if (args[0] == "--memory-mib") {
      if constexpr (kBoundsItsMemory) {
        const rlim_t bytes = static_cast<rlim_t>(*value) << 20;
        const rlimit limit{bytes, bytes};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
      }
    } else if (args[0] == "--samples") {
      samples = *value;
    } else if (args[0] == "--parent") {
      // Ends with the program that started it, at its quit, its kill or its crash alike; a
      // parent gone before this line would never end it.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || static_cast<std::uint64_t>(::getppid()) != *value) return 2;
    } else {
      return 2;
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (!known(args)) {
    std::fputs(
        "usage: brisel-speaker-trial [--memory-mib N] [--parent PID] embedding <model> | segmentation <model> <embedding model> |\n"
        "       separate <segmentation> <embedding> <width> | embed <embedding> <width> | find-fault <segmentation> <embedding> <width>\n",
        stderr);
    return 2;
  }
  std::optional<std::uint64_t> width;
  if (args[0] != "embedding" && args[0] != "segmentation") {
    width = count_of(args.back());
    if (!width) return 2;
  }
  watch_for_own_end();
  const int answer = take_answer_stream();
  int status = 0;
  try {
    status = width ? work_on_audio(answer, args, static_cast<std::size_t>(*width), samples) : trial(answer, args);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (const std::exception& e) {
    // The libraries' own failure, not an end: no result, with its words.
    write_all(answer, work::error_line({work::WorkError::Kind::NoResult, std::nullopt, e.what()}));
  }
  // The libraries' own clean-up at exit is nothing the answer depends on.
  std::_Exit(status);
}

}  // namespace brisel_core::engines::speaker_program
