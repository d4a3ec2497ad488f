/*
 * Turns speech segments into timed text lines by handing them one at a time to an engine function
 * the caller supplies. The loop first has over-long segments cut into pieces, then walks the
 * result in order: ask for cancellation, report progress, pass over what is too short, transcribe,
 * and keep the answer unless it is blank. A kept answer's text and score go to two collections
 * joined by the segment's start time. A cancel or an engine error returns as the error value,
 * without the lines made so far.
 */
#include "audio/transcription/segment_loop.h"

#include <fmt/format.h>

#include <cmath>

#include "log/log.h"
#include "text/unicode.h"

namespace app_lib::audio::segment_loop {
namespace {

using common::kMaxRecognitionSamples;

// At most the first 80 bytes of a text, cut back to a character boundary.
std::string_view log_excerpt(std::string_view text) {
  if (text.size() <= 80) return text;
  // Byte 80 is the first one left out; if it continues a UTF-8 character, the cut moves back to
  // that character's lead byte. A two-byte letter at bytes 79 and 80 gives a 79-byte excerpt.
  std::size_t end = 80;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::vector<vad::SpeechSegment> prepare_segments(std::span<const vad::SpeechSegment> segments, std::string_view kTarget) {
  std::vector<vad::SpeechSegment> prepared;
  prepared.reserve(segments.size());
  for (const auto& segment : segments) {
    // A segment of exactly the limit goes through whole. Pieces are put where their segment stood,
    // so the order of the input carries over.
    if (segment.samples.size() <= kMaxRecognitionSamples) {
      prepared.push_back(segment);
      continue;
    }
    brisel_core::log::debug(kTarget, "Splitting large segment ({:.0f}ms, {} samples) at silence boundaries",
                            segment.end_ms - segment.start_ms, segment.samples.size());
    auto pieces = common::split_segment_at_silence(segment, kMaxRecognitionSamples);
    brisel_core::log::debug(kTarget, "Split into {} sub-segments", pieces.size());
    for (auto& piece : pieces) prepared.push_back(std::move(piece));
  }
  return prepared;
}

std::uint32_t segment_percentage(std::uint32_t base, std::uint32_t span, std::size_t i, std::size_t n) {
  // An n of 0 divides by 1 instead. With base 30 and span 50, i = 3 of n = 7 gives 3 / 7 * 50 =
  // 21.4, cut to 21, so 51.
  const float share = static_cast<float>(i) / static_cast<float>(n == 0 ? 1 : n);
  return base + static_cast<std::uint32_t>(std::trunc(share * static_cast<float>(span)));
}

std::expected<Lines, std::string> run(std::span<const vad::SpeechSegment> segments, const Options& options, const Transcriber& transcribe) {
  const std::string_view kTarget = options.log_target;
  const std::vector<vad::SpeechSegment> prepared = prepare_segments(segments, kTarget);
  const std::size_t n = prepared.size();
  brisel_core::log::info(kTarget, "Processing {} segments (after splitting)", n);

  Lines out;
  float confidence_sum = 0.0f;
  std::size_t confidence_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (options.check_cancel) {
      // Asked between engine calls only, so a call already running finishes before a cancel takes
      // effect.
      if (auto go_on = options.check_cancel(); !go_on) return std::unexpected(go_on.error());
    }
    const auto& segment = prepared[i];
    const double seconds = (segment.end_ms - segment.start_ms) / 1000.0;
    // Sent before the length test: a skipped segment still moves the progress on.
    if (options.progress) {
      options.progress(segment_percentage(options.base, options.span, i, n),
                       fmt::format("Transcribing segment {} of {} ({:.1f}s)...", i + 1, n, seconds));
    }
    if (segment.samples.size() < kMinRecognitionSamples) {
      brisel_core::log::debug(kTarget, "Skipping short segment {} with {} samples", i, segment.samples.size());
      continue;
    }
    auto answer = transcribe(segment.samples);
    if (!answer) return std::unexpected(fmt::format("{} transcription failed on segment {}: {}", options.engine_label, i, answer.error()));
    // A view into the answer's own text: it must not be used after that text is moved into the
    // line below.
    const std::string_view trimmed = brisel_core::text::trim_unicode_space(answer->text);
    if (trimmed.empty()) {
      brisel_core::log::debug(kTarget, "Segment {}/{}: {:.1f}s — empty transcription", i + 1, n, seconds);
      continue;
    }
    brisel_core::log::debug(kTarget, "Segment {}/{}: {:.1f}s, conf={}, text='{}'", i + 1, n, seconds,
                            answer->confidence ? fmt::format("{:.2f}", answer->confidence->confidence) : std::string("N/A"),
                            log_excerpt(trimmed));
    // Lines without a score count neither in the sum nor in the divisor, so the logged average
    // covers scored lines alone.
    if (answer->confidence) {
      confidence_sum += answer->confidence->confidence;
      ++confidence_count;
      // A later line under the same millisecond replaces the earlier score.
      out.confidences.insert_or_assign(common::confidence_key(segment.start_ms), *answer->confidence);
    }
    out.lines.push_back(common::RecognisedPiece{std::move(answer->text), segment.start_ms, segment.end_ms});
  }
  brisel_core::log::info(kTarget, "Transcription complete: {} segments transcribed out of {}, avg confidence: {}", out.lines.size(), n,
                         confidence_count == 0 ? std::string("N/A")
                                               : fmt::format("{:.2f}", confidence_sum / static_cast<float>(confidence_count)));
  return out;
}

}  // namespace app_lib::audio::segment_loop
