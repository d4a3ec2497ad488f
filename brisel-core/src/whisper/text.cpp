/*
 * Cleans one recognised line through checks in a fixed order. Whole-line filler and long lines of
 * hardly any distinct characters become empty, and lines under three words pass unchanged. The
 * rest is collapsed word by word, then phrase by phrase, and the repetition ratio of that result
 * decides whether it is kept. The line is rebuilt from its words, so one that goes through
 * collapsing comes back with single spaces between them.
 */
#include "whisper/text.h"

#include <unicode/casemap.h>
#include <unicode/bytestream.h>

#include <array>
#include <set>

#include "log/log.h"
#include "text/unicode.h"
#include "whisper/confidence.h"

namespace brisel_core::whisper::text {
namespace {

constexpr auto kTarget = "brisel_core::whisper::text";

using brisel_core::text::decode_at;
using brisel_core::text::is_unicode_space;

// Lines an engine makes up over silence, music or noise.
constexpr std::array<std::string_view, 6> kFillerPhrases = {
    "thank you for watching", "thanks for watching", "like and subscribe", "music playing", "applause", "laughter",
};
// Hesitation sounds: a line of three or more of one of them in a row is filler too.
constexpr std::array<std::string_view, 3> kFillerSounds = {"um", "uh", "ah"};

std::string lower(std::string_view s) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, status);
  // On an ICU error the text is used with its case unchanged, so callers need no error path.
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(s, i, &len);
    if (is_unicode_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be cleared before the next word.
      current.clear();
    } else {
      current.append(s.substr(i, len));
    }
    i += len;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// The lower-case words of `s`, with every character that is not a word character as a separator.
std::vector<std::string> plain_words(std::string_view s) {
  std::string spaced;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(s, i, &len);
    if (confidence::is_word_char(c)) {
      spaced.append(s.substr(i, len));
    } else {
      // Punctuation splits words too: "don't" becomes "don" and "t".
      spaced.push_back(' ');
    }
    i += len;
  }
  return split_words(lower(spaced));
}

// Whether the whole line is filler: nothing but filler phrases and runs of three or more of one
// hesitation sound, whatever punctuation stands around them. A line that merely mentions one
// ("the applause was loud") is speech and stays.
bool is_only_filler(std::string_view text) {
  const std::vector<std::string> words = plain_words(text);
  // A line of punctuation alone has no words and isn't filler here; the distinct-character check
  // may still empty it.
  if (words.empty()) return false;
  std::size_t i = 0;
  while (i < words.size()) {
    bool matched = false;
    for (std::string_view phrase : kFillerPhrases) {
      const std::vector<std::string> phrase_words = split_words(phrase);
      if (i + phrase_words.size() <= words.size() &&
          std::equal(phrase_words.begin(), phrase_words.end(), words.begin() + static_cast<std::ptrdiff_t>(i))) {
        // "Thank you for watching. Um, um, um!" consumes four words here, then a run of three
        // sounds, and so is filler throughout.
        i += phrase_words.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (std::find(kFillerSounds.begin(), kFillerSounds.end(), words[i]) == kFillerSounds.end()) return false;
    std::size_t run = 1;
    while (i + run < words.size() && words[i + run] == words[i]) ++run;
    // "Um, uh, ah" fails here as well: the run must repeat the same sound.
    if (run < 3) return false;
    i += run;
  }
  return true;
}

bool has_few_distinct_chars(std::string_view text) {
  // The length is in bytes, while the set holds decoded characters. "ha ha ha ha" is 11 bytes with
  // three distinct characters, counting the space, so it is emptied.
  if (text.size() < 11) return false;
  std::set<char32_t> seen;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    seen.insert(decode_at(text, i, &len));
    if (seen.size() > 3) return false;
    i += len;
  }
  return true;
}

std::vector<std::string> collapse_repeated_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    // The comparison is exact, so "The the" and "no, no" both stay.
    if (out.empty() || out.back() != w) out.push_back(w);
  }
  return out;
}

// One left-to-right pass that keeps a phrase of 2 to 5 words once where it stands twice in a row.
std::vector<std::string> remove_phrase_repetitions(const std::vector<std::string>& words) {
  if (words.size() < 4) return words;
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::size_t left = words.size() - i;
    if (left < 4) {
      out.push_back(words[i++]);
      continue;
    }
    // Two copies must fit in what is left, which keeps the comparison below inside the vector.
    const std::size_t longest = std::min<std::size_t>(5, left / 2);
    bool repeated = false;
    // The shortest length is tried first, and the kept copy isn't compared again: "a b a b a b"
    // becomes "a b a b".
    for (std::size_t len = 2; len <= longest; ++len) {
      const auto start = words.begin() + static_cast<std::ptrdiff_t>(i);
      if (std::equal(start, start + static_cast<std::ptrdiff_t>(len), start + static_cast<std::ptrdiff_t>(len))) {
        out.insert(out.end(), start, start + static_cast<std::ptrdiff_t>(len));
        i += 2 * len;
        repeated = true;
        break;
      }
    }
    if (!repeated) out.push_back(words[i++]);
  }
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

std::string meaningless(std::string_view text) {
  log::debug(kTarget, "Detected meaningless output, returning empty: '{}'", text);
  return {};
}

}  // namespace

// "No no no yes" has two distinct words out of four, giving 0.5. At least one word is distinct, so
// the result stays below 1.
float calculate_repetition_ratio(const std::vector<std::string>& words) {
  if (words.size() < 4) return 0.0f;
  std::set<std::string> distinct;
  for (const auto& w : words) distinct.insert(lower(w));
  return static_cast<float>(words.size() - distinct.size()) / static_cast<float>(words.size());
}

std::string clean_repetitive_text(std::string_view text) {
  if (text.empty()) return {};
  if (is_only_filler(text)) return meaningless(text);
  if (has_few_distinct_chars(text)) return meaningless(text);

  const std::vector<std::string> words = split_words(text);
  if (words.size() < 3) return std::string(text);

  // Single words go first because they can hide a phrase: "we go go we go" becomes "we go we go",
  // then "we go".
  const std::string candidate = join(remove_phrase_repetitions(collapse_repeated_words(words)));
  // The ratio is taken after collapsing, so repeats already removed don't count against the line.
  // Ten remaining words with two distinct ones give 0.8 and are dropped.
  if (calculate_repetition_ratio(split_words(candidate)) > 0.7f) {
    log::debug(kTarget, "High repetition ratio detected, filtering out: '{}'", candidate);
    return {};
  }
  return candidate;
}

}  // namespace brisel_core::whisper::text
