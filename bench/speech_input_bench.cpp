// Speech input figures, as real-time factors ("x_realtime": seconds of audio handled per second of
// wall time): the Silero detector on ten minutes of speech, pauses and room noise (one thread, as
// it runs beside a recording), and the file decoder on ten minutes of AAC, MP3 and Opus and on an
// hour of AAC. The encoded files are made once with ffmpeg and kept under the build folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "audio/decoder.h"
#include "audio/vad.h"
#include "process/child_process.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::audio;

constexpr double kTenMinutes = 600.0;
constexpr std::size_t kRate = 16000;

// Ten minutes at 16 kHz: sentences spoken by espeak-ng, each followed by a pause of 1 to 6 s, over
// low noise, repeated until the ten minutes are full.
const std::vector<float>& meeting_audio() {
  static const std::vector<float> audio = [] {
    brisel_core::test_support::ScratchDir dir;
    std::vector<std::vector<float>> sentences;
    for (const char* text : {"Good morning everyone, let us start with the agenda for today.",
                             "The release moves to next Thursday because the tests are not done.",
                             "Can you send the figures from last quarter before the call on Friday?",
                             "Thanks, that is all from me. See you next week."}) {
      auto spoken = brisel_core::test_support::speak(text, dir.path());
      if (!spoken) throw std::runtime_error(spoken.error());
      sentences.push_back(std::move(*spoken));
    }
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    std::uniform_real_distribution<double> pause(1.0, 6.0);
    std::vector<float> out;
    const auto total = static_cast<std::size_t>(kTenMinutes * kRate);
    out.reserve(total);
    for (std::size_t k = 0; out.size() < total; ++k) {
      const auto& s = sentences[k % sentences.size()];
      out.insert(out.end(), s.begin(), s.end());
      out.resize(out.size() + static_cast<std::size_t>(pause(random) * kRate), 0.0f);
    }
    out.resize(total);
    for (float& s : out) s += noise(random);
    return out;
  }();
  return audio;
}

// The live path: 600 ms windows, as the pipeline hands them over.
void BM_SileroDetectorLive(benchmark::State& state) {
  const auto& audio = meeting_audio();
  std::size_t segments = 0;
  for (auto _ : state) {
    auto processor = vad::ContinuousVadProcessor::create(16000, 500);
    if (!processor) {
      state.SkipWithError(processor.error().c_str());
      return;
    }
    for (std::size_t at = 0; at < audio.size(); at += 9600) {
      auto found = (*processor)->process_audio(std::span<const float>(audio).subspan(at, std::min<std::size_t>(9600, audio.size() - at)));
      segments += found ? found->size() : 0;
    }
    auto rest = (*processor)->flush();
    segments += rest ? rest->size() : 0;
  }
  state.counters["x_realtime"] = benchmark::Counter(kTenMinutes, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["utterances"] = static_cast<double>(segments) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SileroDetectorLive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The stored-recording pass, in 10 s pieces with progress.
void BM_SileroDetectorStoredRecording(benchmark::State& state) {
  const auto& audio = meeting_audio();
  std::atomic<bool> never{false};
  vad::VadProgressReporter reporter{25, [](std::uint32_t, const std::string&) {}, [&] { return never.load(); }};
  for (auto _ : state) {
    auto found = vad::get_speech_chunks_with_progress(audio, 2000, reporter);
    if (!found) state.SkipWithError(found.error().c_str());
  }
  state.counters["x_realtime"] = benchmark::Counter(kTenMinutes, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SileroDetectorStoredRecording)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

fs::path fixture_dir() {
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "bench-fixtures";
  fs::create_directories(dir, ec);
  return dir;
}

// `name` in the fixture folder, made with ffmpeg from `seconds` of a voice-band tone over noise
// the first time it is asked for.
fs::path encoded(const std::string& name, double seconds, const std::vector<std::string>& codec) {
  const fs::path file = fixture_dir() / name;
  if (fs::exists(file)) return file;
  const auto ffmpeg = decoder::locate_ffmpeg_on_path();
  if (!ffmpeg) throw std::runtime_error("ffmpeg is needed to make the benchmark's files");
  const fs::path partial = fixture_dir() / (".partial-" + name);  // keeps the extension ffmpeg goes by
  std::vector<std::string> arguments = {ffmpeg->string(), "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                                        fmt::format("sine=f=220:r=48000:d={}", seconds)};
  arguments.insert(arguments.end(), codec.begin(), codec.end());
  arguments.push_back(partial.string());
  auto ran = brisel_core::process::run(*ffmpeg, arguments);
  if (!ran || !ran->success()) throw std::runtime_error("ffmpeg could not make " + name);
  fs::rename(partial, file);
  return file;
}

void decode(benchmark::State& state, const fs::path& file, double seconds) {
  for (auto _ : state) {
    auto audio = decoder::decode_audio_file_with_progress(file, [](std::uint32_t, const std::string&) {});
    if (!audio) {
      state.SkipWithError(audio.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(audio->samples.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DecodeAac10Minutes(benchmark::State& state) {
  decode(state, encoded("ten-minutes.m4a", kTenMinutes, {"-c:a", "aac", "-b:a", "96k", "-ac", "2"}), kTenMinutes);
}
BENCHMARK(BM_DecodeAac10Minutes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeMp310Minutes(benchmark::State& state) {
  decode(state, encoded("ten-minutes.mp3", kTenMinutes, {"-c:a", "libmp3lame", "-b:a", "128k", "-ac", "2"}), kTenMinutes);
}
BENCHMARK(BM_DecodeMp310Minutes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opus goes through the ffmpeg program and a temporary WAV first.
void BM_DecodeOpus10Minutes(benchmark::State& state) {
  decode(state, encoded("ten-minutes.opus", kTenMinutes, {"-c:a", "libopus", "-b:a", "48k"}), kTenMinutes);
}
BENCHMARK(BM_DecodeOpus10Minutes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeAacOneHour(benchmark::State& state) {
  decode(state, encoded("one-hour.m4a", 3600.0, {"-c:a", "aac", "-b:a", "64k"}), 3600.0);
}
BENCHMARK(BM_DecodeAacOneHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
