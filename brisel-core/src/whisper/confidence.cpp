/*
 * Turns a recogniser's tokens into one confidence figure for a line. Tokens are grouped into
 * words, a word's probability is the product of its scored tokens' probabilities, and the lowest
 * of these becomes the line's confidence. Only when it falls below LOW_CONFIDENCE_BELOW is that
 * word looked up in the line's own text, because tokens carry no offsets. The lookup counts equal
 * words before it to choose the right occurrence. Scoring, trimming and boundary checks share
 * is_word_char.
 */
#include "whisper/confidence.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "text/unicode.h"

namespace brisel_core::whisper::confidence {
namespace {

using text::decode_at;

constexpr char32_t kReplacement = 0xFFFD;

// Each word of the line: its text, the sum of its scored tokens' log-probabilities, their count.
struct Word {
  std::string text;
  double log_sum = 0.0;
  unsigned count = 0;
};

std::vector<char32_t> scalars(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    out.push_back(decode_at(s, i, &len));
    i += len;
  }
  return out;
}

// Tokens that mark structure rather than speech: "[_BEG_]"-style and "<|en|>"-style markers.
bool is_marker_token(std::string_view raw) {
  const std::string_view t = text::trim_unicode_space(raw);
  if (t == "<unk>") return true;
  if (t.size() < 2) return false;
  return (t.starts_with("[_") && t.ends_with("]")) || (t.starts_with("<|") && t.ends_with("|>"));
}

std::string replace_word_marker(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw.substr(i, 3) == "\xE2\x96\x81") {  // U+2581, the SentencePiece word start
      out.push_back(' ');
      i += 3;
    } else {
      // In valid UTF-8 the three marker bytes can't straddle two characters, so copying byte by
      // byte leaves other text intact.
      out.push_back(raw[i++]);
    }
  }
  return out;
}

bool carries_word(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(s, i, &len);
    // A token may hold only part of a multi-byte character, which decodes to U+FFFD; it still
    // counts as speech.
    if (c == kReplacement || is_word_char(c)) return true;
    i += len;
  }
  return false;
}

std::vector<Word> words_of(const std::vector<ScoredToken>& tokens, unsigned& scored_total) {
  std::vector<Word> words;
  bool first = true;
  for (const auto& token : tokens) {
    if (is_marker_token(token.text)) continue;
    const std::string s = replace_word_marker(token.text);
    std::size_t len = 0;
    // The first token that isn't a marker opens a word even without a leading space, so
    // words.back() below has an element.
    if (first || (!s.empty() && text::is_unicode_space(decode_at(s, 0, &len)))) words.emplace_back();
    words.back().text.append(text::trim_unicode_space(s));
    if (carries_word(s)) {
      // The floor keeps the logarithm finite for a probability of 0. Summed logs multiply the
      // probabilities: 0.9 and 0.5 give a word 0.45.
      const double p = std::min(std::max(static_cast<double>(token.probability), 0.000001), 1.0);
      words.back().log_sum += std::log(p);
      words.back().count += 1;
      scored_total += 1;
    }
    first = false;
  }
  // Words of punctuation alone have no score; their sum of 0 would read as probability 1.
  std::erase_if(words, [](const Word& w) { return w.count == 0; });
  return words;
}

// The start of occurrence number `k` (0-based) of `word` in `line` standing as a whole word.
std::optional<std::size_t> nth_whole_word(const std::vector<char32_t>& line, const std::vector<char32_t>& word, std::size_t k) {
  if (word.empty() || word.size() > line.size()) return std::nullopt;
  // U+FFFD counts as a word character inside words, but not at a boundary.
  auto boundary_ok = [](char32_t c) { return !is_word_char(c); };
  std::size_t found = 0;
  for (std::size_t i = 0; i + word.size() <= line.size(); ++i) {
    if (!std::equal(word.begin(), word.end(), line.begin() + static_cast<std::ptrdiff_t>(i))) continue;
    if (i > 0 && !boundary_ok(line[i - 1])) continue;
    if (i + word.size() < line.size() && !boundary_ok(line[i + word.size()])) continue;
    if (found++ == k) return i;
  }
  return std::nullopt;
}

}  // namespace

bool is_word_char(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view edge_trimmed(std::string_view text) {
  auto keeps = [](char32_t c) { return c == kReplacement || is_word_char(c); };
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t len = 0;
    if (keeps(decode_at(text, begin, &len))) break;
    begin += len;
  }
  while (end > begin) {
    // Step back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    const char32_t c = decode_at(text, start, &len);
    if (start + len != end) {  // a malformed byte at the end reads as U+FFFD, which stays
      break;
    }
    if (keeps(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<LineConfidence> summarize(const std::vector<ScoredToken>& tokens, std::string_view text) {
  if (tokens.empty()) return std::nullopt;
  unsigned scored_total = 0;
  const std::vector<Word> words = words_of(tokens, scored_total);
  if (scored_total == 0 || words.empty()) return std::nullopt;

  std::size_t least = 0;
  // Above any clamped probability, so the first word is taken.
  float least_p = 2.0f;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const float p = std::min(static_cast<float>(std::exp(words[i].log_sum)), 1.0f);
    if (p < least_p) {  // strict: the earliest of equal words wins
      least_p = p;
      least = i;
    }
  }
  LineConfidence result{.confidence = least_p};
  if (least_p >= LOW_CONFIDENCE_BELOW) return result;

  const std::string_view word = edge_trimmed(words[least].text);
  if (word.empty()) return result;
  // In "the cat the dog" with the second "the" least certain, k becomes 1 and the lookup skips the
  // first one.
  std::size_t k = 0;
  for (std::size_t i = 0; i < least; ++i) {
    if (edge_trimmed(words[i].text) == word) ++k;
  }
  // Both sides become scalar values, so the span counts characters rather than bytes.
  const std::vector<char32_t> line_chars = scalars(text);
  const std::vector<char32_t> word_chars = scalars(word);
  // When the word isn't found, the confidence is still returned and the three optional fields stay
  // empty together.
  if (auto start = nth_whole_word(line_chars, word_chars, k)) {
    result.uncertain_word = std::string(word);
    result.uncertain_start = static_cast<std::uint32_t>(*start);
    result.uncertain_end = static_cast<std::uint32_t>(*start + word_chars.size());
  }
  return result;
}

}  // namespace brisel_core::whisper::confidence
