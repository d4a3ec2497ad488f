/*
 * Turns raw logits and token texts into the choices of a greedy decoding loop. One step picks its
 * token with argmax, scores it with token_probability, and gives the remaining logits to
 * advance_after, which runs argmax again over the durations. Once an utterance is finished,
 * clean_decoded_spaces goes over the whole joined text. The compiled pattern is the only state
 * kept between calls.
 */
#include "engines/parakeet/decoding.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace brisel_core::engines::parakeet::model {

namespace {

// DECODE_SPACE_RE: white space at the very start, white space before no word boundary, or
// (captured) white space before a word boundary. ICU's \s and \b follow Unicode.
const icu::RegexPattern& decode_space_re() {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(R"(\A\s|\s\B|(\s)\b)"), 0, parse, status));
    if (U_FAILURE(status)) throw std::logic_error("the decoded-space pattern does not compile");
    return compiled;
  }();
  return *pattern;
}

}  // namespace

std::size_t argmax(std::span<const float> values) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (!(values[best] > values[i])) best = i;
  }
  return best;
}

float token_probability(std::span<const float> logits, std::size_t token) {
  if (token >= logits.size()) return 0.0f;
  float max = -std::numeric_limits<float>::infinity();
  for (float x : logits) {
    if (std::isnan(x)) return 0.0f;
    max = std::max(max, x);
  }
  if (std::isinf(logits[token]) || std::isinf(max)) return 0.0f;
  float sum = 0.0f;
  // With the maximum subtracted no exponent is above 0, so no term exceeds 1 and large logits
  // cannot overflow; logits 1000 and 999 give terms 1 and about 0.37.
  for (float x : logits) sum += std::exp(x - max);
  if (!(sum > 0.0f) || std::isinf(sum)) return 0.0f;
  return std::min(1.0f, std::exp(logits[token] - max) / sum);
}

Advance advance_after(std::span<const float> duration_logits, bool blank, std::size_t emitted_at_frame) {
  if (duration_logits.size() >= 2) {
    const std::size_t d = argmax(duration_logits);
    if (d >= std::size(kDurations)) return {1, true};
    if (d > 0) return {kDurations[d], true};
  }
  // The count must already include the token just emitted: with no duration, counts 1 and 2 stay
  // on the frame and 3 moves on.
  if (blank || emitted_at_frame >= kMaxTokensPerFrame) return {1, true};
  return {0, false};
}

std::string clean_decoded_spaces(std::string_view joined) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(joined.data(), static_cast<std::int32_t>(joined.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(decode_space_re().matcher(text, status));
  if (U_FAILURE(status)) return std::string(joined);
  icu::UnicodeString out;
  std::int32_t copied = 0;
  while (matcher->find(status) && U_SUCCESS(status)) {
    const std::int32_t start = matcher->start(status);
    out.append(text, copied, start - copied);
    // Group 1 takes part only before a word boundary, so " hello , world" becomes "hello, world".
    if (matcher->start(1, status) >= 0) out.append(u' ');
    copied = matcher->end(status);
  }
  out.append(text, copied, text.length() - copied);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

}  // namespace brisel_core::engines::parakeet::model
