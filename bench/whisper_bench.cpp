// Real-time factor and peak memory of transcribing espeak-ng speech (30 s and 5 min) with a
// synthetic model of the "tiny" entry's shapes through WhisperEngine, beside whisper.cpp's own
// command-line example built from the same source, on the same WAV file with the same threads,
// beam, temperature and thresholds. Each run is a child process, so its peak resident memory is
// its own; both runs include loading the model. The model's decoder ends each 30 s window at once,
// so the figures compare the audio front end, the encoder and what each program adds around them.
//
// Prints one line per run and, per length, the engine's overhead over the example program.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "support/spoken_audio.h"
#include "support/synthetic_whisper_model.h"
#include "whisper_engine/whisper_engine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace app_lib::whisper_engine::whisper_engine;
using Clock = std::chrono::steady_clock;

const char* kParagraph =
    "The quarterly budget review starts on Monday morning. Every team lead brings the numbers for the last three months, "
    "and we agree on what moves to the next quarter. Please send your slides by Friday so that we can read them first.";

struct Fixture {
  brisel_core::test_support::ScratchDir dir;
  fs::path models = dir.path() / "models";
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

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture();
    fs::create_directories(made->models);
    brisel_core::test_support::WhisperShape tiny;
    tiny.n_vocab = 51865;
    tiny.ends_at_once = true;
    if (!brisel_core::test_support::write_synthetic_whisper_model(made->models / "ggml-tiny.bin", tiny)) std::abort();
    auto speech = brisel_core::test_support::speak(kParagraph, made->dir.path());
    if (!speech) std::abort();
    for (int seconds : {30, 300}) {
      std::vector<float> audio;
      while (audio.size() < static_cast<std::size_t>(seconds) * 16000) audio.insert(audio.end(), speech->begin(), speech->end());
      audio.resize(static_cast<std::size_t>(seconds) * 16000);
      made->wavs[seconds] = made->dir.path() / ("speech-" + std::to_string(seconds) + ".wav");
      write_wav16(made->wavs[seconds], audio);
    }
    return made;
  }();
  return *f;
}

struct RunFigures {
  double seconds = 0;
  double peak_mib = 0;
};

// Runs `argv` as a child process, timing it and reading its peak resident memory.
RunFigures run_child(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::abort();
  }
  return {seconds, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

std::vector<std::string> engine_command(int seconds) {
  return {self_path(), "--child-engine", fixture().models.string(), fixture().wavs[seconds].string()};
}

std::vector<std::string> cli_command(int seconds) {
  const auto& f = fixture();
  return {(fs::path(self_path()).parent_path() / "whisper-cli").string(),
          "-m", (f.models / "ggml-tiny.bin").string(), "-f", f.wavs.at(seconds).string(),
          "-t", std::to_string(f.perf.threads), "-bs", std::to_string(f.perf.beam_size), "-bo", "-1", "-tp", "0.3",
          "-nth", "0.55", "-et", "2.4", "-lpt", "-1.0", "-ml", "200", "-l", "en", "-nt", "-np", "-sns", "-ng", "-nfa"};
}

std::map<std::string, double> rtf;

void run(benchmark::State& state, const std::string& who, int seconds) {
  RunFigures figures;
  for (auto _ : state) {
    figures = run_child(who == "engine" ? engine_command(seconds) : cli_command(seconds));
    state.SetIterationTime(figures.seconds);
  }
  state.counters["rtf"] = figures.seconds / seconds;
  state.counters["peak_MiB"] = figures.peak_mib;
  rtf[who + std::to_string(seconds)] = figures.seconds / seconds;
}

// The child: load the model and transcribe the file once through the engine.
int child_engine(const char* models, const char* wav) {
  auto audio = brisel_core::test_support::read_wav(wav);
  if (!audio || audio->rate != 16000) return 3;
  auto engine = WhisperEngine::new_with_models_dir(fs::path(models)).value();
  engine->discover_models();
  if (!engine->load_model("tiny")) return 4;
  return engine->transcribe_audio(std::move(audio->samples), "en", std::nullopt) ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child-engine") == 0) return child_engine(argv[2], argv[3]);
  for (int seconds : {30, 300}) {
    for (const char* who : {"whisper_cli", "engine"}) {
      benchmark::RegisterBenchmark(("transcribe_" + std::to_string(seconds) + "s/" + who).c_str(),
                                   [who = std::string(who), seconds](benchmark::State& s) { run(s, who, seconds); })
          ->UseManualTime()
          ->Iterations(seconds > 60 ? 1 : 3)
          ->Unit(benchmark::kSecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  fixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int seconds : {30, 300}) {
    const std::string k = std::to_string(seconds);
    if (rtf.contains("engine" + k) && rtf.contains("whisper_cli" + k)) {
      std::printf("overhead of WhisperEngine over whisper-cli at %ds: %+.1f%%\n", seconds,
                  (rtf["engine" + k] / rtf["whisper_cli" + k] - 1.0) * 100.0);
    }
  }
  return 0;
}
