/*
 * Turns text into mono float samples by way of a WAV file on disk. `speak` chains the steps: a
 * child process writes the file, libsndfile reads it back, and the samples are resampled only when
 * the file's rate differs from kSpeechRate. The first step to fail ends the chain, and its message
 * is passed on unchanged.
 */
#include "support/spoken_audio.h"

#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

extern char **environ;

namespace brisel_core::test_support {

std::expected<void, std::string> espeak_to_wav(std::string_view text,
                                               const std::filesystem::path &wav) {
  // Spawned without a shell, so the text needs no quoting.
  std::string program = "espeak-ng", flag = "-w", out = wav.string(), words(text);
  // posix_spawnp takes non-const pointers, so argv points into the local strings, which must
  // outlive the call.
  char *argv[] = {program.data(), flag.data(), out.data(), words.data(), nullptr};
  pid_t pid = 0;
  if (int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ); error != 0) {
    return std::unexpected("cannot start espeak-ng: " + std::string(std::strerror(error)));
  }
  int status = 0;
  // Waiting also reaps the child. The message carries the raw wait status, not the exit code: on
  // Linux, exit code 1 reads as 256.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected("espeak-ng failed with status " + std::to_string(status));
  }
  return {};
}

std::expected<MonoAudio, std::string> read_wav(const std::filesystem::path &wav) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, decltype(&sf_close)> file(sf_open(wav.c_str(), SFM_READ, &info),
                                                     &sf_close);
  if (!file) {
    // With no handle to ask, a null argument makes libsndfile report the error of the failed open.
    return std::unexpected("cannot read " + wav.string() + ": " + sf_strerror(nullptr));
  }
  std::vector<float> interleaved(static_cast<size_t>(info.frames) * info.channels);
  const sf_count_t got = sf_readf_float(file.get(), interleaved.data(), info.frames);
  MonoAudio audio{.samples = {}, .rate = info.samplerate};
  audio.samples.reserve(got);
  for (sf_count_t i = 0; i < got; ++i) {
    // Frames are interleaved, so stereo takes indices 0, 2, 4 and so on. The loop stops at `got`,
    // as fewer frames may be read than the header announces.
    audio.samples.push_back(interleaved[i * info.channels]);
  }
  return audio;
}

std::vector<float> resample(std::span<const float> samples, int from_rate, int to_rate) {
  const double ratio = static_cast<double>(to_rate) / from_rate;
  // Cut-off in cycles per input sample; the kernel widens as it narrows, keeping its quality.
  const double cutoff = 0.5 * std::min(1.0, ratio);
  // Sixteen zero crossings of the sinc on each side. From 22050 to 16000 Hz the ratio is about
  // 0.726, the cut-off 0.363 and the half width 22.05 input samples; when the rate goes up it
  // stays 16.
  const double half_width = 16.0 / (2.0 * cutoff);
  const auto out_size = static_cast<size_t>(std::floor(samples.size() * ratio));
  const auto last = static_cast<long>(samples.size()) - 1;
  std::vector<float> out(out_size);
  for (size_t i = 0; i < out_size; ++i) {
    const double centre = i / ratio;
    // Taps outside the input are skipped, so they count as silence and the level drops near both
    // ends.
    const long first_tap = std::max(0L, static_cast<long>(std::ceil(centre - half_width)));
    const long last_tap = std::min(last, static_cast<long>(std::floor(centre + half_width)));
    double sum = 0.0;
    for (long k = first_tap; k <= last_tap; ++k) {
      const double x = centre - k;
      const double arg = 2.0 * cutoff * x;
      const double sinc = arg == 0.0 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
      const double hann = 0.5 + 0.5 * std::cos(std::numbers::pi * x / half_width);
      // The Hann window falls to zero at the half width, so the kernel ends without a step. The
      // factor 2 * cutoff offsets the kernel's widening and keeps the gain near 1.
      sum += samples[k] * 2.0 * cutoff * sinc * hann;
    }
    out[i] = static_cast<float>(sum);
  }
  return out;
}

std::expected<std::vector<float>, std::string> speak(std::string_view text,
                                                     const std::filesystem::path &dir) {
  // The name is fixed, so calls running at the same time need separate folders.
  const std::filesystem::path wav = dir / "speech.wav";
  if (auto spoken = espeak_to_wav(text, wav); !spoken) {
    return std::unexpected(spoken.error());
  }
  auto audio = read_wav(wav);
  if (!audio) {
    return std::unexpected(audio.error());
  }
  if (audio->rate == kSpeechRate) {
    // A member of a local is not moved implicitly; without std::move the samples would be copied.
    return std::move(audio->samples);
  }
  return resample(audio->samples, audio->rate, kSpeechRate);
}

} // namespace brisel_core::test_support
