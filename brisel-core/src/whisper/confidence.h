// How sure a speech engine was of one recognised line: the probability of its least certain word,
// and on a doubtful line, that word and where it stands. Every engine's tokens pass through here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel_core::whisper::confidence {

// Lines whose confidence is below this are doubtful and name their least certain word.
inline constexpr float LOW_CONFIDENCE_BELOW = 0.5f;

// One token of a recognition, in order. A leading space (or U+2581 in its place) starts a word.
struct ScoredToken {
  std::string text;
  float probability = 0.0f;
};

struct LineConfidence {
  // The probability of the least certain word, 0..1.
  float confidence = 0.0f;
  // Present together, only on a doubtful line whose word was found in it: the word with its
  // punctuation trimmed, and its span in the line in Unicode scalar values (end exclusive).
  std::optional<std::string> uncertain_word{};
  std::optional<std::uint32_t> uncertain_start{};
  std::optional<std::uint32_t> uncertain_end{};

  bool operator==(const LineConfidence&) const = default;
};

// Whether `c` is a word character: Unicode Alphabetic, or a number of category Nd, Nl or No.
bool is_word_char(char32_t c);

// `text` without the characters at either end that are neither word characters nor U+FFFD.
std::string_view edge_trimmed(std::string_view text);

// The confidence of the line `text` from its tokens; nothing when no token carries a word.
std::optional<LineConfidence> summarize(const std::vector<ScoredToken>& tokens, std::string_view text);

}  // namespace brisel_core::whisper::confidence
