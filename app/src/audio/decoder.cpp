/*
 * Turns decoded audio into mono 16 kHz samples in a fixed order: mix down, clean, resample, clamp.
 * Audio already at the target rate returns right after cleaning. Long inputs are cut into
 * overlapping one-minute pieces that worker threads convert independently; the calling thread then
 * joins them in order with cross-fades and reports progress. Any failed piece discards the joined
 * result and sends the whole signal through a single pass.
 */
#include "audio/decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <thread>

#include "audio/audio_processing.h"
#include "log/log.h"

namespace app_lib::audio::decoder {

namespace {

constexpr auto kTarget = "app_lib::audio::decoder";

using Converted = std::expected<std::vector<float>, std::string>;

// Scales a signal that peaks above 1 back into range, and replaces what is not a number.
void clean(std::vector<float>& mono) {
  // Only finite samples count towards the peak; an infinite one would make the scale 0 and silence
  // the whole signal. With a peak of 2.0 the scale is 0.5, and a sample of -1.0 becomes -0.5.
  float peak = 0.0f;
  for (const float s : mono) {
    if (std::isfinite(s)) peak = std::max(peak, std::abs(s));
  }
  if (peak > 1.0f) {
    brisel_core::log::info(kTarget, "Audio samples exceed valid range (max: {:.3f}), normalizing...", peak);
    const float scale = 1.0f / peak;
    for (float& s : mono) s *= scale;
  }
  // Samples that are not finite survive the scaling and become silence here; the clamp catches
  // rounding just past 1.
  for (float& s : mono) s = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
}

// Maps `fn` over 0..count-1 on every core; results keep their order.
std::vector<Converted> parallel_map(std::size_t count, const std::function<Converted(std::size_t)>& fn) {
  // One slot per index, and the atomic counter hands each index to one worker, so the slots need
  // no lock.
  std::vector<std::optional<Converted>> results(count);
  std::atomic<std::size_t> next{0};
  // hardware_concurrency may report 0, hence the lower bound. count must be at least 1, or the
  // clamp's bounds would cross.
  const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, count);
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) {
        // An exception leaving a thread's function would end the process, so it becomes that
        // piece's error instead.
        try {
          results[i] = fn(i);
        } catch (const std::exception& e) {
          results[i] = std::unexpected(std::string(e.what()));
        }
      }
    });
  }
  // The slots may be read only after this join, when every index has been taken and its slot
  // filled.
  threads.clear();  // joins
  std::vector<Converted> out;
  out.reserve(count);
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

Converted convert_in_pieces(const std::vector<float>& mono, std::uint32_t rate, const ProgressCallback& progress,
                            const PieceConverter& convert_piece) {
  brisel_core::log::info(kTarget, "Chunked sinc resampling {} samples from {}Hz to {}Hz (large file mode)", mono.size(), rate, kWhisperRate);
  // At 48 kHz a piece is 2,880,000 samples plus 4,800 of overlap, and the cross-fade is that
  // overlap at the output rate: 1,600 samples.
  const std::size_t piece_length = 60 * static_cast<std::size_t>(rate);
  const std::size_t overlap = rate / 10;
  const auto crossfade = static_cast<std::size_t>(static_cast<double>(overlap) * (static_cast<double>(kWhisperRate) / rate));

  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  for (std::size_t start = 0; start < mono.size(); start += piece_length) {
    // Each piece runs on into the start of the next, giving both sides of a joint the same audio.
    // The end of the input limits this, so the last pieces may share less.
    pieces.emplace_back(start, std::min(mono.size(), start + piece_length + overlap));
  }
  brisel_core::log::info(kTarget, "Parallel chunked sinc resampling: {} chunks of ~60s each with 100ms cross-fade ({} total samples)",
                         pieces.size(), mono.size());

  auto converted = parallel_map(pieces.size(), [&](std::size_t i) {
    const auto [start, end] = pieces[i];
    return convert_piece(std::span<const float>(mono).subspan(start, end - start), rate, kWhisperRate);
  });

  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<double>(mono.size()) * (static_cast<double>(kWhisperRate) / rate)) + 1024);
  for (std::size_t i = 0; i < converted.size(); ++i) {
    // Checked in piece order while joining, so progress for earlier pieces may already have been
    // reported when the fallback starts.
    if (!converted[i]) {
      brisel_core::log::warn(kTarget, "Resampling failed on chunk {}/{}: {}, falling back to single-pass sinc resampler", i + 1,
                             converted.size(), converted[i].error());
      return audio_processing::resample_audio(mono, rate, kWhisperRate);
    }
    const auto& piece = *converted[i];
    // The first piece has nothing to blend with. A last piece shorter than the overlap limits the
    // blend to its own length.
    const std::size_t n = i == 0 ? 0 : std::min({piece.size(), crossfade, out.size()});
    const std::size_t base = out.size() - n;
    for (std::size_t j = 0; j < n; ++j) {
      // The weights add up to 1: at j 0 the old sample stands alone, and at 800 of 1,600 both
      // count half.
      const float t = static_cast<float>(j) / static_cast<float>(n);
      out[base + j] = t * piece[j] + (1.0f - t) * out[base + j];
    }
    // The first n samples were blended into the existing tail, so only the rest is appended and
    // the overlap is not counted twice.
    out.insert(out.end(), piece.begin() + static_cast<std::ptrdiff_t>(n), piece.end());

    if (progress) {
      const double percent = static_cast<double>(i + 1) / static_cast<double>(converted.size()) * 100.0;
      if ((i + 1) % 10 == 0 || i + 1 == converted.size()) {
        brisel_core::log::info(kTarget, "Resampling progress: {}/{} chunks ({}%)", i + 1, converted.size(), percent);
      }
      // Truncated, not rounded: 3 of 7 pieces give 42. By now every piece has been converted, so
      // this counts joined pieces.
      const auto whole = static_cast<std::uint32_t>(std::clamp(percent, 0.0, 4294967295.0));
      progress(whole, fmt::format("Resampling audio: {}%", percent));
    }
  }
  brisel_core::log::info(kTarget, "Parallel chunked sinc resampling complete: {} -> {} samples", mono.size(), out.size());
  return out;
}

}  // namespace

std::expected<std::vector<float>, std::string> to_whisper_format(const DecodedAudio& audio, const ProgressCallback& progress,
                                                                 const PieceConverter& convert_piece) {
  std::vector<float> mono;
  if (audio.channels < 2) {
    mono = audio.samples;
  } else {
    brisel_core::log::info(kTarget, "Converting {} channels to mono ({} samples)", audio.channels, audio.samples.size());
    mono = audio_processing::audio_to_mono(audio.samples, audio.channels);
  }
  // Done before resampling, whose filter would spread a single NaN over its neighbours.
  if (!mono.empty()) clean(mono);
  if (audio.sample_rate == kWhisperRate) return mono;

  Converted out;
  // The limit counts samples, not time: 14,400,000 are 300 s at 48 kHz but about 327 s at 44.1
  // kHz.
  if (mono.size() > kLargeFileSamples) {
    out = convert_in_pieces(mono, audio.sample_rate, progress, convert_piece);
  } else {
    brisel_core::log::info(kTarget, "Resampling {} samples from {}Hz to {}Hz", mono.size(), audio.sample_rate, kWhisperRate);
    out = audio_processing::resample_audio(mono, audio.sample_rate, kWhisperRate);
  }
  if (!out) return std::unexpected(fmt::format("Failed to convert audio to {} Hz: {}", kWhisperRate, out.error()));
  // Sinc resampling can overshoot near full-scale peaks, so the range is enforced again.
  for (float& s : *out) s = std::clamp(s, -1.0f, 1.0f);
  return out;
}

std::expected<std::vector<float>, std::string> DecodedAudio::to_whisper_format_with_progress(const ProgressCallback& progress) const {
  return to_whisper_format(*this, progress, audio_processing::resample);
}

}  // namespace app_lib::audio::decoder
