// Real-time factor and peak memory of transcribing espeak-ng speech (30 s and 5 min) with a
// synthetic model of the "tiny" entry's shapes through WhisperEngine, beside whisper.cpp's own
// command-line example built from the same source, on the same WAV file with the same threads,
// beam, temperature and thresholds. Each run is a child process, so its peak resident memory is
// its own; both runs include loading the model. The model's decoder ends each 30 s window at once,
// so the figures compare the audio front end, the encoder and what each program adds around them.
//
// A shared machine's load moves single runs by far more than the engine adds, so the two programs
// run interleaved (engine, whisper-cli, whisper-cli, engine, ...: the first of a round turns) and
// the engine's wall time is divided by whisper-cli's round by round, each round's two runs close
// together in time. Per length the program prints the median of those ratios with their quartiles
// and range, and the median ratio of the peak memory. A round is one repetition of one iteration,
// so a warm-up that the runner asks for (run-bench does) costs one more round, printed but left out
// of the figures.
//
// A ratio means something only when both programs did the same work. whisper.cpp counts, per
// recognition state, its encoder passes and its decoder calls (n_encode; n_decode for single
// tokens, n_batchd and n_prompt in tokens for batches). whisper-cli prints its default state's
// counts when it ends (whisper_print_timings); the engine runs every recognition on a state of its
// own and frees it before returning, so this program is linked with
// --wrap=whisper_full_with_state, and its engine child reads the counts of the state it ran on and
// prints them in the same form. Every round shows both programs' counts; a round whose counts
// differ is flagged, the length's figure is marked as not comparable, and the program ends with
// status 1.
//
// Prints one line per round, Google Benchmark's aggregates of the rounds, and a summary per length.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quantile.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"
#include "support/synthetic_whisper_model.h"
#include "whisper_engine/whisper_engine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace app_lib::whisper_engine::whisper_engine;
using Clock = std::chrono::steady_clock;
using bench::quantile;

const char* kParagraph =
    "The quarterly budget review starts on Monday morning. Every team lead brings the numbers for the last three months, "
    "and we agree on what moves to the next quarter. Please send your slides by Friday so that we can read them first.";

// Rounds per length: enough for a median and quartiles that one round caught by a change of load
// does not move, while the whole program stays within a few minutes (two on an idle eight-core
// machine), the five-minute rounds taking most of it.
struct Length {
  int seconds;
  int rounds;
};
constexpr std::array<Length, 2> kLengths{{{30, 7}, {300, 5}}};

// The counters whisper_print_timings prints, in its order; each also names its line's "<name> time =".
constexpr std::array<const char*, 4> kCounters{"encode", "decode", "batchd", "prompt"};

struct Fixture {
  brisel_core::test_support::ScratchDir dir;
  fs::path models = dir.path() / "models";
  fs::path output = dir.path() / "child-output.txt";
  std::map<int, fs::path> wavs;  // seconds -> file
  WhisperPerformance perf = whisper_performance(HardwareProfile::detect());
};

void write_wav16(const fs::path& file, const std::vector<float>& samples) {
  std::ofstream out(file, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  out.write("data", 4), u32(bytes);
  for (float s : samples) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767.0f)));
}

// Made on first use, removed when the program ends normally; a failed child aborts the program and
// leaves the folder, with that child's output, in place.
Fixture& fixture() {
  static Fixture f;
  static const bool made = [] {
    fs::create_directories(f.models);
    brisel_core::test_support::WhisperShape tiny;
    tiny.n_vocab = 51865;
    tiny.ends_at_once = true;
    if (!brisel_core::test_support::write_synthetic_whisper_model(f.models / "ggml-tiny.bin", tiny)) std::abort();
    auto speech = brisel_core::test_support::speak(kParagraph, f.dir.path());
    if (!speech) std::abort();
    for (const Length& length : kLengths) {
      std::vector<float> audio;
      const auto samples = static_cast<std::size_t>(length.seconds) * 16000;
      while (audio.size() < samples) audio.insert(audio.end(), speech->begin(), speech->end());
      audio.resize(samples);
      f.wavs[length.seconds] = f.dir.path() / ("speech-" + std::to_string(length.seconds) + ".wav");
      write_wav16(f.wavs[length.seconds], audio);
    }
    return true;
  }();
  (void)made;
  return f;
}

// One program's counts, as whisper_print_timings prints them (each at least 1).
struct RunCounts {
  std::array<int, kCounters.size()> runs{};
  double encode_ms = 0;
};

struct RunFigures {
  double seconds = 0;
  double peak_mib = 0;
  std::optional<RunCounts> counts;  // absent when the output held no complete set
};

// Reads the "<name> time = <ms> ms / <n> runs" lines of a child's output.
std::optional<RunCounts> read_counts(const fs::path& output) {
  std::ifstream in(output);
  std::array<bool, kCounters.size()> seen{};
  RunCounts counts;
  for (std::string line; std::getline(in, line);) {
    for (std::size_t i = 0; i < kCounters.size(); ++i) {
      const std::string label = std::string(kCounters[i]) + " time =";
      const auto at = line.find(label);
      double ms = 0;
      int runs = 0;
      if (at == std::string::npos || std::sscanf(line.c_str() + at + label.size(), " %lf ms / %d runs", &ms, &runs) != 2) continue;
      counts.runs[i] = runs;
      if (i == 0) counts.encode_ms = ms;
      seen[i] = true;
    }
  }
  for (bool s : seen) {
    if (!s) return std::nullopt;
  }
  return counts;
}

// Runs `argv` as a child process with its output in the fixture's file, timing it and reading its
// peak resident memory and its counts.
RunFigures run_child(std::vector<std::string> argv) {
  const fs::path& output = fixture().output;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed; its output is in %s\n", argv[0].c_str(), output.c_str());
    std::abort();
  }
  return {seconds, static_cast<double>(usage.ru_maxrss) / 1024.0, read_counts(output)};
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

std::vector<std::string> engine_command(int seconds) {
  return {self_path(), "--child-engine", fixture().models.string(), fixture().wavs[seconds].string()};
}

// Without -np, which would also silence the counts whisper-cli prints on exit.
std::vector<std::string> cli_command(int seconds) {
  const auto& f = fixture();
  return {(fs::path(self_path()).parent_path() / "whisper-cli").string(),
          "-m", (f.models / "ggml-tiny.bin").string(), "-f", f.wavs.at(seconds).string(),
          "-t", std::to_string(f.perf.threads), "-bs", std::to_string(f.perf.beam_size), "-bo", "-1", "-tp", "0.3",
          "-nth", "0.55", "-et", "2.4", "-lpt", "-1.0", "-ml", "200", "-l", "en", "-nt", "-sns", "-ng", "-nfa"};
}

struct Round {
  RunFigures engine;
  RunFigures cli;
  bool comparable() const {
    return engine.counts && cli.counts && engine.counts->runs == cli.counts->runs;
  }
};

std::map<int, std::vector<Round>> rounds;  // seconds -> every round run, in order, warm-up first
bool every_round_comparable = true;

std::string counts_text(const Round& round) {
  std::string text;
  for (std::size_t i = 0; i < kCounters.size(); ++i) {
    const auto side = [&](const RunFigures& run) { return run.counts ? std::to_string(run.counts->runs[i]) : std::string("?"); };
    text += std::string(i ? " " : "") + kCounters[i] + " " + side(round.engine) + "/" + side(round.cli);
  }
  return text;
}

void print_round(int seconds, std::size_t number, const Round& r) {
  std::printf("%3d s round %zu: engine %.2f s %.0f MiB, whisper-cli %.2f s %.0f MiB: wall %.3f, peak %.3f | runs engine/cli: %s | encode ms %.0f/%.0f\n",
              seconds, number, r.engine.seconds, r.engine.peak_mib, r.cli.seconds, r.cli.peak_mib, r.engine.seconds / r.cli.seconds,
              r.engine.peak_mib / r.cli.peak_mib, counts_text(r).c_str(), r.engine.counts ? r.engine.counts->encode_ms : 0.0,
              r.cli.counts ? r.cli.counts->encode_ms : 0.0);
  if (!r.comparable()) {
    every_round_comparable = false;
    std::printf("  !! RUN COUNTS DIFFER OR ARE MISSING: the two programs did not do the same work in this round\n");
    std::fprintf(stderr, "!! %d s round %zu: run counts differ or are missing (%s)\n", seconds, number, counts_text(r).c_str());
  }
  std::fflush(stdout);
}

std::vector<double> each(const std::vector<Round>& done, double (*of)(const Round&)) {
  std::vector<double> values;
  for (const Round& r : done) values.push_back(of(r));
  return values;
}
double wall_ratio(const Round& r) { return r.engine.seconds / r.cli.seconds; }
double peak_ratio(const Round& r) { return r.engine.peak_mib / r.cli.peak_mib; }
double engine_seconds(const Round& r) { return r.engine.seconds; }
double cli_seconds(const Round& r) { return r.cli.seconds; }
double engine_peak(const Round& r) { return r.engine.peak_mib; }
double cli_peak(const Round& r) { return r.cli.peak_mib; }

// One round: both programs, the one that goes first turning from round to round, so that a load
// that rises or falls through the run weighs on both sides alike. Its time is the engine's.
void transcribe(benchmark::State& state, int seconds) {
  auto& done = rounds[seconds];
  for (auto _ : state) {
    Round round;
    if (done.size() % 2 == 0) {
      round.engine = run_child(engine_command(seconds));
      round.cli = run_child(cli_command(seconds));
    } else {
      round.cli = run_child(cli_command(seconds));
      round.engine = run_child(engine_command(seconds));
    }
    done.push_back(round);
    print_round(seconds, done.size(), round);
    state.SetIterationTime(round.engine.seconds);
    state.counters["wall_ratio"] = wall_ratio(round);
    state.counters["peak_ratio"] = peak_ratio(round);
    state.counters["engine_rtf"] = round.engine.seconds / seconds;
    state.counters["cli_rtf"] = round.cli.seconds / seconds;
  }
}

// The figures of a length's last `measured` rounds; any before them were the runner's warm-up.
void print_summary(int seconds, std::vector<Round> done, std::size_t measured) {
  if (done.size() > measured) {
    std::printf("(%d s: the first %zu round(s) were the warm-up and are left out)\n", seconds, done.size() - measured);
    done.erase(done.begin(), done.end() - static_cast<std::ptrdiff_t>(measured));
  }
  const auto ratios = each(done, wall_ratio);
  std::printf("WhisperEngine / whisper-cli, %d s of speech, %zu interleaved rounds: wall time median %.3f, quartiles %.3f-%.3f, range %.3f-%.3f; "
              "peak memory median %.3f\n",
              seconds, done.size(), quantile(ratios, 0.5), quantile(ratios, 0.25), quantile(ratios, 0.75), quantile(ratios, 0.0),
              quantile(ratios, 1.0), quantile(each(done, peak_ratio), 0.5));
  std::printf("  medians: engine %.2f s (RTF %.3f), %.0f MiB; whisper-cli %.2f s (RTF %.3f), %.0f MiB\n", quantile(each(done, engine_seconds), 0.5),
              quantile(each(done, engine_seconds), 0.5) / seconds, quantile(each(done, engine_peak), 0.5), quantile(each(done, cli_seconds), 0.5),
              quantile(each(done, cli_seconds), 0.5) / seconds, quantile(each(done, cli_peak), 0.5));
  const auto differing = std::count_if(done.begin(), done.end(), [](const Round& r) { return !r.comparable(); });
  if (differing > 0) {
    std::printf("  !! NOT COMPARABLE: the run counts differed or were missing in %td of %zu rounds\n", differing, done.size());
  }
}

// The counters at the head of whisper.cpp's private `struct whisper_state` (src/whisper.cpp of
// the version below): six times in microseconds, then the counts. whisper.h gives no way to read
// them for a state other than a context's default one; the child checks the version first.
constexpr std::string_view kStateLayoutVersion = "1.9.1";
struct StateHead {
  std::int64_t t_sample_us, t_encode_us, t_decode_us, t_batchd_us, t_prompt_us, t_mel_us;
  std::int32_t n_sample, n_encode, n_decode, n_batchd, n_prompt;
};

// The sum over the recognitions the engine child ran.
StateHead recognized{};
int recognitions = 0;

// The child: load the model, transcribe the file once through the engine, then print the counts
// of the recognition's state as whisper_print_timings prints a default state's.
int child_engine(const char* models, const char* wav) {
  if (whisper_version() != kStateLayoutVersion) {
    std::fprintf(stderr, "whisper.cpp is %s; the state counters are read with the layout of %s\n", whisper_version(), kStateLayoutVersion.data());
    return 6;
  }
  auto audio = brisel_core::test_support::read_wav(wav);
  if (!audio || audio->rate != 16000) return 3;
  auto engine = WhisperEngine::new_with_models_dir(fs::path(models)).value();
  engine->discover_models();
  if (!engine->load_model("tiny")) return 4;
  if (!engine->transcribe_audio(std::move(audio->samples), "en", std::nullopt)) return 5;
  if (recognitions == 0) {
    std::fprintf(stderr, "no recognition reached whisper_full_with_state's wrapper\n");
    return 7;
  }
  const auto line = [](const char* name, std::int64_t us, std::int32_t n) {
    std::printf("engine state: %s time = %8.2f ms / %5d runs\n", name, static_cast<double>(us) / 1000.0, std::max(1, n));
  };
  line("encode", recognized.t_encode_us, recognized.n_encode);
  line("decode", recognized.t_decode_us, recognized.n_decode);
  line("batchd", recognized.t_batchd_us, recognized.n_batchd);
  line("prompt", recognized.t_prompt_us, recognized.n_prompt);
  return 0;
}

}  // namespace

// The engine's recognitions reach whisper.cpp through here (see the top of the file); the state's
// counters are added up once each has run.
extern "C" int __real_whisper_full_with_state(whisper_context* ctx, whisper_state* state, whisper_full_params params, const float* samples,
                                              int n_samples);
extern "C" int __wrap_whisper_full_with_state(whisper_context* ctx, whisper_state* state, whisper_full_params params, const float* samples,
                                              int n_samples) {
  const int result = __real_whisper_full_with_state(ctx, state, params, samples, n_samples);
  StateHead head;
  std::memcpy(&head, state, sizeof head);
  recognized.t_encode_us += head.t_encode_us, recognized.t_decode_us += head.t_decode_us;
  recognized.t_batchd_us += head.t_batchd_us, recognized.t_prompt_us += head.t_prompt_us;
  recognized.n_encode += head.n_encode, recognized.n_decode += head.n_decode;
  recognized.n_batchd += head.n_batchd, recognized.n_prompt += head.n_prompt;
  ++recognitions;
  return result;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child-engine") == 0) return child_engine(argv[2], argv[3]);
  for (const Length& length : kLengths) {
    benchmark::RegisterBenchmark(("transcribe_" + std::to_string(length.seconds) + "s/engine_and_whisper_cli").c_str(),
                                 [seconds = length.seconds](benchmark::State& s) { transcribe(s, seconds); })
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(length.rounds)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  const auto& f = fixture();
  std::printf("whisper.cpp %s, %d threads, beam %d, temperature 0.3; the table's time is the engine's\n", whisper_version(),
              f.perf.threads, f.perf.beam_size);
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const Length& length : kLengths) {
    if (rounds.contains(length.seconds)) print_summary(length.seconds, rounds[length.seconds], static_cast<std::size_t>(length.rounds));
  }
  return every_round_comparable ? 0 : 1;
}
