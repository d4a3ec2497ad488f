// Merging the lines transcribed for the uncovered rest of a recording into its transcript.
#include "partial/dedupe.h"

#include <algorithm>

#include "text/unicode.h"

namespace brisel_core::partial {

namespace {

// An appended line repeats an existing one only when that one ended in the last 2.5 s before the
// covered point; older lines may say the same words again for real.
constexpr double kRepeatWindowMs = 2500.0;
// An appended line must reach this far past the covered point to add anything.
constexpr double kMinimumReachMs = 500.0;

}  // namespace

std::string normalise(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = text::decode_at(text, i, &len);
    if (text::is_alphabetic(c) || text::is_numeric(c) || text::is_unicode_space(c)) kept.append(text.substr(i, len));
    i += len;
  }
  return text::to_lower(text::collapse_unicode_space(kept));
}

std::vector<TimedText> dedupe_appended(const std::vector<TimedText>& existing, std::vector<TimedText> appended, double covered_ms) {
  std::vector<std::string> references;
  for (const auto& line : existing) {
    if (line.end > covered_ms - kRepeatWindowMs) references.push_back(normalise(line.text));
  }
  std::vector<TimedText> kept;
  for (auto& line : appended) {
    const std::string words = normalise(line.text);
    if (words.empty()) continue;
    if (!(line.end > covered_ms + kMinimumReachMs)) continue;
    const double covered_share = std::max(std::min(covered_ms, line.end) - line.start, 0.0) / std::max(line.end - line.start, 1.0);
    if (covered_share > 0.5) continue;
    if (std::find(references.begin(), references.end(), words) != references.end()) continue;
    double start = std::max(line.start, covered_ms);
    if (!kept.empty()) start = std::max(start, kept.back().end);
    if (start >= line.end) continue;
    line.start = start;
    kept.push_back(std::move(line));
  }
  return kept;
}

}  // namespace brisel_core::partial
