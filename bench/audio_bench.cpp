// Audio figures: what the signal path costs per second of recorded audio, and the resampler's
// throughput and accuracy next to libsoxr.
//
// The pipeline runs for real (two captures of 48 kHz stereo, the mixing task, every outlet read
// by a consumer) twice per iteration, in turns: once with a detector that only counts, so the
// figure is the signal path's own, and once with the Silero detector the app gives it. "core_%"
// is the process CPU time (all threads) per second of audio, as a percentage of one core.
//
// The resampler rows give, beside the speed, three probes of the converted signal: a 1 kHz tone's
// accuracy, the same measure for a tone at 0.85 of the lower Nyquist frequency (near the passband
// edge), and for 48->16 kHz the alias of a 9 kHz tone (output RMS over input RMS), for upsampling
// the image of the edge tone (its amplitude at the image frequency over the tone's).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <soxr.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "audio/capture/audio_capture.h"
#include "audio/capture/pipeline.h"
#include "audio/sinc_resampler.h"
#include "quantile.h"

namespace {

using namespace app_lib::audio;
using recording_state::AudioChunk;
using recording_state::DeviceType;

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::vector<float> tone(double frequency, double rate, std::size_t count, double amplitude, std::size_t channels = 1) {
  std::vector<float> out(count * channels);
  for (std::size_t i = 0; i < count; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

class Recording final : public recording_state::RecordingStateSink {
 public:
  bool is_recording() const override { return true; }
  std::optional<double> get_recording_duration() const override { return 1.0; }
  std::expected<void, recording_state::ChunkSendError> send_audio_chunk(AudioChunk chunk) override {
    std::lock_guard lock(mutex_);
    if (!sender_ || !sender_->send(std::move(chunk))) {
      using recording_state::ChunkSendError, recording_state::ChunkSendFailure;
      return std::unexpected(ChunkSendError(ChunkSendFailure::NotReady, "Audio pipeline not ready - no sender available"));
    }
    return {};
  }
  void report_error(recording_state::AudioError) override {}
  void set_audio_sender(std::optional<recording_state::AudioSender> sender) override {
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
  }

 private:
  std::mutex mutex_;
  std::optional<recording_state::AudioSender> sender_;
};

class CountingDetector final : public vad::SpeechDetector {
 public:
  std::expected<std::vector<vad::SpeechSegment>, std::string> process_audio(std::span<const float> samples) override {
    seen_ += samples.size();
    return std::vector<vad::SpeechSegment>{};
  }
  std::expected<std::vector<vad::SpeechSegment>, std::string> flush() override { return std::vector<vad::SpeechSegment>{}; }

 private:
  std::size_t seen_ = 0;
};

template <typename T>
std::jthread consume(app_lib::shell::Receiver<T> receiver) {
  return std::jthread([receiver = std::move(receiver)]() mutable {
    while (receiver.recv()) {
    }
  });
}

// CPU seconds of one minute of a meeting: microphone and system audio as 48 kHz stereo in 10 ms
// device blocks, conditioned, mixed, windowed, handed to the detector and sent to every outlet.
// The detector is made inside the measured time, as a recording makes it at its start.
double pipeline_cpu_seconds(app_lib::shell::Runtime& runtime, const vad::SpeechDetectorFactory& detector_factory, int seconds) {
  constexpr std::size_t kFrames = 480;
  static const auto mic_block = tone(220, 48000, kFrames, 0.1, 2);
  static const auto sys_block = tone(660, 48000, kFrames, 0.2, 2);
  const double start = process_cpu_seconds();
  auto recording = std::make_shared<Recording>();
  pipeline::AudioPipelineManager manager(runtime, detector_factory);
  auto [ttx, trx] = app_lib::shell::unbounded_channel<AudioChunk>();
  auto [stx, srx] = app_lib::shell::unbounded_channel<AudioChunk>();
  auto [mtx, mrx] = app_lib::shell::unbounded_channel<std::vector<float>>();
  auto [ytx, yrx] = app_lib::shell::unbounded_channel<std::vector<float>>();
  std::array<std::jthread, 4> consumers = {consume(std::move(trx)), consume(std::move(srx)), consume(std::move(mrx)), consume(std::move(yrx))};
  if (auto started = manager.start(recording, std::move(ttx), 48000, std::move(stx), {"Mic", {}}, {"Output", {}}, std::move(mtx), std::move(ytx));
      !started) {
    throw std::runtime_error(started.error());
  }
  pipeline::AudioCapture mic({"Mic", 48000, 2, DeviceType::Microphone}, recording);
  pipeline::AudioCapture sys({"Output", 48000, 2, DeviceType::System}, recording);
  for (int block = 0; block < seconds * 100; ++block) {
    mic.process_audio_data(mic_block);
    sys.process_audio_data(sys_block);
  }
  recording->set_audio_sender(std::nullopt);
  manager.force_flush_and_stop();  // its two short pauses cost no CPU
  for (auto& consumer : consumers) consumer.join();
  return process_cpu_seconds() - start;
}

// Per iteration the pipeline with each detector, the first one swapping every time.
struct PipelineRuns {
  std::vector<double> counting_core, silero_core, silero_over_counting;
};
PipelineRuns pipeline_runs;

void BM_PipelinePerSecondOf48kStereo(benchmark::State& state) {
  constexpr int kSeconds = 60;
  pipeline_runs = {};  // only the measured run counts, not the warm-up
  const vad::SpeechDetectorFactory counting = [](std::uint32_t, std::uint32_t) -> std::expected<std::unique_ptr<vad::SpeechDetector>, std::string> {
    return std::make_unique<CountingDetector>();
  };
  const vad::SpeechDetectorFactory silero = vad::silero_detector_factory();
  app_lib::shell::Runtime runtime{2};
  bool counting_first = true;
  for (auto _ : state) {
    double counting_s = 0, silero_s = 0;
    if (counting_first) {
      counting_s = pipeline_cpu_seconds(runtime, counting, kSeconds);
      silero_s = pipeline_cpu_seconds(runtime, silero, kSeconds);
    } else {
      silero_s = pipeline_cpu_seconds(runtime, silero, kSeconds);
      counting_s = pipeline_cpu_seconds(runtime, counting, kSeconds);
    }
    counting_first = !counting_first;
    pipeline_runs.counting_core.push_back(counting_s / kSeconds * 100.0);
    pipeline_runs.silero_core.push_back(silero_s / kSeconds * 100.0);
    pipeline_runs.silero_over_counting.push_back(silero_s / counting_s);
  }
  state.SetLabel("counting detector | Silero detector, medians");
  state.counters["counting_core_%"] = bench::quantile(pipeline_runs.counting_core, 0.5);
  state.counters["silero_core_%"] = bench::quantile(pipeline_runs.silero_core, 0.5);
  state.counters["silero/counting"] = bench::quantile(pipeline_runs.silero_over_counting, 0.5);
}
BENCHMARK(BM_PipelinePerSecondOf48kStereo)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();

// The capture stage alone for a device that is not at 48 kHz: the persistent converter at work.
void BM_CaptureWithResampling(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::size_t frames = rate / 100;
  const auto block = tone(440, rate, frames, 0.2);
  auto recording = std::make_shared<Recording>();
  auto [tx, rx] = app_lib::shell::unbounded_channel<AudioChunk>();
  recording->set_audio_sender(std::move(tx));
  auto sink = consume(std::move(rx));
  pipeline::AudioCapture capture({"Output", rate, 1, DeviceType::System}, recording);
  std::size_t blocks = 0;
  for (auto _ : state) {
    capture.process_audio_data(block);
    ++blocks;
  }
  recording->set_audio_sender(std::nullopt);
  const double seconds = static_cast<double>(blocks) / 100.0;
  state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureWithResampling)->Arg(44100)->Arg(16000);

// --- Resampler against libsoxr ---

struct RatePair {
  std::uint32_t from, to;
};
constexpr RatePair kPairs[] = {{44100, 48000}, {16000, 48000}, {48000, 16000}};
constexpr double kAmplitude = 0.5;
constexpr std::size_t kSeconds = 4;
// Output samples left out at each end of every probe: the converters' start and end transients.
constexpr std::size_t kEdge = 4096;

// A tone at 0.85 of the lower Nyquist frequency: inside both converters' passbands, near their
// edges (18.7 kHz for 44.1<->48 kHz, 6.8 kHz for 16<->48 kHz).
double edge_frequency(RatePair pair) { return 0.85 * std::min(pair.from, pair.to) / 2.0; }

// Where a frequency of the input rate lands at the output rate once folded into [0, to / 2].
double folded(double frequency, double rate) { return std::abs(frequency - rate * std::round(frequency / rate)); }

// Error of a converted tone against the ideal tone at the new rate, away from the edges, in dB
// below the tone; `delay` is the converter's own latency in output samples.
double accuracy_db(const std::vector<float>& out, double frequency, std::uint32_t to, double delay) {
  double error = 0, signal = 0;
  for (std::size_t j = kEdge; j + kEdge < out.size(); ++j) {
    const double ideal = kAmplitude * std::sin(2 * std::numbers::pi * frequency * (static_cast<double>(j) - delay) / to);
    error += (out[j] - ideal) * (out[j] - ideal);
    signal += ideal * ideal;
  }
  return 10 * std::log10(signal / error);
}

// The complex amplitude of `frequency` in the output away from the edges, under a Hann window so
// that a strong tone elsewhere does not leak into a weak one.
std::complex<double> amplitude_at(const std::vector<float>& out, double frequency, std::uint32_t rate) {
  const std::size_t n = out.size() - 2 * kEdge;
  std::complex<double> sum = 0;
  double weights = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
    const double t = static_cast<double>(kEdge + i);
    sum += w * out[kEdge + i] * std::polar(1.0, -2 * std::numbers::pi * frequency * t / rate);
    weights += w;
  }
  return 2.0 * sum / weights;
}

// The converter's delay at `frequency` in output samples, from the phase of the output against
// the ideal tone sin(2 pi f j / to): 0 when the two line up.
double delay_samples(const std::vector<float>& out, double frequency, std::uint32_t to) {
  const auto measured = amplitude_at(out, frequency, to);
  // The ideal tone's complex amplitude under the same window is -i * kAmplitude.
  const double phase = std::arg(measured / std::complex<double>(0, -kAmplitude));
  return -phase / (2 * std::numbers::pi * frequency / to);
}

// The tone that best fits the output at `frequency` (amplitude and phase free) over what is left
// once it is taken away, in dB: the accuracy without the converter's gain at that frequency.
double residual_db(const std::vector<float>& out, double frequency, std::uint32_t rate) {
  const auto fitted = amplitude_at(out, frequency, rate);
  double residual = 0, signal = 0;
  for (std::size_t j = kEdge; j + kEdge < out.size(); ++j) {
    const double t = 2 * std::numbers::pi * frequency * static_cast<double>(j) / rate;
    // The real signal whose complex amplitude is `fitted`: Re(fitted * e^{i t}).
    const double fit = fitted.real() * std::cos(t) - fitted.imag() * std::sin(t);
    residual += (out[j] - fit) * (out[j] - fit);
    signal += fit * fit;
  }
  return 10 * std::log10(signal / residual);
}

// The output's RMS away from the edges over the input tone's RMS, in dB.
double rms_over_tone_db(const std::vector<float>& out) {
  double sum = 0;
  for (std::size_t j = kEdge; j + kEdge < out.size(); ++j) sum += static_cast<double>(out[j]) * out[j];
  const double rms = std::sqrt(sum / static_cast<double>(out.size() - 2 * kEdge));
  return 20 * std::log10(rms / (kAmplitude / std::numbers::sqrt2));
}

using Converter = std::function<std::vector<float>(const std::vector<float>&)>;

// The probes on `convert`, as counters beside the speed. Both converters mean to have no delay;
// delay_smp, measured at 1 kHz, checks it. A latency left in would be whole samples or a good part
// of one, and would make the accuracies measure the delay: from a hundredth of a sample on, the
// accuracies are taken against the ideal tone so delayed. Below that, what is measured (under a
// millionth of a sample here) is the converter's own phase error, and counts as error.
void probe(benchmark::State& state, RatePair pair, const Converter& convert) {
  const double edge = edge_frequency(pair);
  const auto at_1k = convert(tone(1000, pair.from, pair.from * kSeconds, kAmplitude));
  const auto at_edge = convert(tone(edge, pair.from, pair.from * kSeconds, kAmplitude));
  const double measured_delay = delay_samples(at_1k, 1000, pair.to);
  const double delay = std::abs(measured_delay) < 0.01 ? 0.0 : measured_delay;
  state.counters["delay_smp"] = measured_delay;
  state.counters["edge_delay_smp"] = delay_samples(at_edge, edge, pair.to);
  state.counters["accuracy_dB"] = accuracy_db(at_1k, 1000, pair.to, delay);
  state.counters["edge_accuracy_dB"] = accuracy_db(at_edge, edge, pair.to, delay);
  // What of the edge accuracy is a plain gain (a passband roll-off) and what is anything else.
  state.counters["edge_gain_dB"] = 20 * std::log10(std::abs(amplitude_at(at_edge, edge, pair.to)) / kAmplitude);
  state.counters["edge_residual_dB"] = residual_db(at_edge, edge, pair.to);
  if (pair.to < pair.from) {
    // 9 kHz into 48->16 kHz would come out at 7 kHz: all of the output is alias.
    const auto above = convert(tone(9000, pair.from, pair.from * kSeconds, kAmplitude));
    state.counters["alias_dB"] = rms_over_tone_db(above);
  } else {
    // The edge tone's first image (from - f), where it lands at the output rate.
    const double image = folded(pair.from - edge, pair.to);
    state.counters["image_dB"] = 20 * std::log10(std::abs(amplitude_at(at_edge, image, pair.to)) / kAmplitude);
  }
}

// The converters as the benchmark feeds them, 512 input samples at a time, into `out`, which is
// cleared first and given room for the whole output, as the library's whole-buffer path does.
void convert_ours(RatePair pair, const std::vector<float>& input, std::vector<float>& out) {
  const auto band = sinc_resampler::band_for_ratio(static_cast<double>(pair.to) / pair.from);
  auto resampler = sinc_resampler::SincResampler::create(pair.from, pair.to, band.parameters, 512).value();
  out.clear();
  out.reserve(input.size() * pair.to / pair.from + 2);
  for (std::size_t i = 0; i + 512 <= input.size(); i += 512) (void)resampler.process(std::span<const float>(input).subspan(i, 512), out);
  resampler.flush(out);
}

void convert_soxr(RatePair pair, unsigned long recipe, const std::vector<float>& input, std::vector<float>& out) {
  const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_error_t error = nullptr;
  soxr_t soxr = soxr_create(pair.from, pair.to, 1, &error, &io, &quality, nullptr);
  out.clear();
  out.reserve(input.size() * pair.to / pair.from + 2);
  std::array<float, 4096> block;
  for (std::size_t i = 0; i + 512 <= input.size(); i += 512) {
    std::size_t done_in = 0, done_out = 0;
    soxr_process(soxr, input.data() + i, 512, &done_in, block.data(), block.size(), &done_out);
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(done_out));
  }
  std::size_t done_out = 0;
  do {
    soxr_process(soxr, nullptr, 0, nullptr, block.data(), block.size(), &done_out);
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(done_out));
  } while (done_out > 0);
  soxr_delete(soxr);
}

void BM_Resampler_Ours(benchmark::State& state) {
  const auto pair = kPairs[state.range(0)];
  const auto input = tone(1000, pair.from, pair.from * kSeconds, kAmplitude);
  const auto band = sinc_resampler::band_for_ratio(static_cast<double>(pair.to) / pair.from);
  std::vector<float> out;
  for (auto _ : state) {
    convert_ours(pair, input, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(fmt::format("{}->{} sinc_len={}", pair.from, pair.to, band.parameters.sinc_len));
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(kSeconds * state.iterations()), benchmark::Counter::kIsRate);
  // Ours starts at time 0 by design: the probe's delay_smp checks it.
  probe(state, pair, [&](const std::vector<float>& in) {
    std::vector<float> converted;
    convert_ours(pair, in, converted);
    return converted;
  });
}
BENCHMARK(BM_Resampler_Ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_Resampler_Soxr(benchmark::State& state) {
  const auto pair = kPairs[state.range(0)];
  const unsigned long recipe = state.range(1) == 0 ? SOXR_HQ : SOXR_VHQ;
  const auto input = tone(1000, pair.from, pair.from * kSeconds, kAmplitude);
  std::vector<float> out;
  for (auto _ : state) {
    convert_soxr(pair, recipe, input, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(fmt::format("{}->{} {}", pair.from, pair.to, recipe == SOXR_HQ ? "HQ" : "VHQ"));
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(kSeconds * state.iterations()), benchmark::Counter::kIsRate);
  // soxr removes its own latency: its first output should be at time 0, as ours is (delay_smp).
  probe(state, pair, [&](const std::vector<float>& in) {
    std::vector<float> converted;
    convert_soxr(pair, recipe, in, converted);
    return converted;
  });
}
BENCHMARK(BM_Resampler_Soxr)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& runs = pipeline_runs;
  auto spread = [](const char* what, const std::vector<double>& values, const char* unit) {
    std::printf("%s (%zu runs): median %.3f%s, quartiles %.3f-%.3f, range %.3f-%.3f\n", what, values.size(), bench::quantile(values, 0.5), unit,
                bench::quantile(values, 0.25), bench::quantile(values, 0.75), bench::quantile(values, 0.0), bench::quantile(values, 1.0));
  };
  if (!runs.silero_core.empty()) {
    spread("Pipeline, counting detector, core_%", runs.counting_core, " %");
    spread("Pipeline, Silero detector, core_%", runs.silero_core, " %");
    spread("Pipeline CPU, Silero detector / counting detector", runs.silero_over_counting, "");
  }
  return 0;
}
