/*
 * Turns the difference between two versions of a text into pairs of misheard words and the words
 * that took their place. Both detectors cut the texts into words, let replacements() diff the word
 * lists, then drop runs that are too long or fail a filter. The dictation detector also locates
 * the pasted words first and ignores edits outside them. Runs are word indexes, so they must be
 * read against the same lists that were diffed. Storing a pair is a separate call that the
 * detectors do not make.
 */
#include "dictionary/correction.h"

#include <dtl/dtl.hpp>

#include <algorithm>
#include <optional>

#include "database/repositories/dictionary.h"
#include "dictionary/stop_words.h"
#include "log/log.h"
#include "text/unicode.h"

namespace brisel_core::dictionary::correction {
namespace {

constexpr std::string_view kTarget = "brisel_core::dictionary::correction";

using Words = std::vector<std::string>;

bool alphanumeric(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

// The scalar values of `s` with their byte offsets; a malformed byte reads as U+FFFD.
struct Scalar {
  char32_t c;
  std::size_t pos, len;
};
std::vector<Scalar> scalars(std::string_view s) {
  std::vector<Scalar> out;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t len = 1;
    char32_t c = text::decode_at(s, pos, &len);
    out.push_back({c, pos, len});
    pos += len;
  }
  return out;
}

// Splits at white space and trims every character that `keep` refuses from both ends of a piece.
template <typename Keep>
Words split_trimmed(std::string_view text, Keep keep) {
  // Trimming stops at the first accepted character from either end, so "(O'Brien)," gives
  // "O'Brien" with its apostrophe, while "--" shrinks to nothing and is dropped.
  Words out;
  const auto chars = scalars(text);
  std::size_t i = 0;
  while (i < chars.size()) {
    while (i < chars.size() && text::is_unicode_space(chars[i].c)) ++i;
    std::size_t end = i;
    while (end < chars.size() && !text::is_unicode_space(chars[end].c)) ++end;
    std::size_t first = i, last = end;
    while (first < last && !keep(chars[first].c)) ++first;
    while (last > first && !keep(chars[last - 1].c)) --last;
    if (first < last) out.emplace_back(text.substr(chars[first].pos, chars[last - 1].pos + chars[last - 1].len - chars[first].pos));
    i = end;
  }
  return out;
}

std::string joined(const Words& words, std::size_t start, std::size_t count) {
  std::string out;
  for (std::size_t i = start; i < start + count; ++i) {
    if (i > start) out += ' ';
    out += words[i];
  }
  return out;
}

// A run of old words removed together with the new words put in their place.
struct Replacement {
  std::size_t old_start = 0, old_len = 0, new_start = 0, new_len = 0;
};

// The replacements of the shortest edit script between two word lists, in order. Runs that only
// add or only remove words are no replacements.
std::vector<Replacement> replacements(const Words& before, const Words& after) {
  dtl::Diff<std::string, Words> diff(before, after);
  diff.compose();
  std::vector<Replacement> out;
  // The changes since the last common word. Removals and additions gather here in whatever order
  // they come: "call jon smith now" against "call John Smith now" gives one run with old_start 1,
  // old_len 2, new_start 1, new_len 2.
  std::optional<Replacement> run;
  auto close = [&] {
    if (run && run->old_len > 0 && run->new_len > 0) out.push_back(*run);
    run.reset();
  };
  for (const auto& [word, info] : diff.getSes().getSequence()) {
    if (info.type == dtl::SES_COMMON) {
      close();
      continue;
    }
    if (!run) run.emplace();
    // dtl numbers elements from 1.
    if (info.type == dtl::SES_DELETE) {
      // The start comes from the first removal; later ones in the run follow it directly, since a
      // common word between them would have closed the run.
      if (run->old_len++ == 0) run->old_start = static_cast<std::size_t>(info.beforeIdx - 1);
    } else {
      if (run->new_len++ == 0) run->new_start = static_cast<std::size_t>(info.afterIdx - 1);
    }
  }
  // A change at the very end of the text has no common word after it to close it.
  close();
  return out;
}

// looks_like_correction asks this about words that do not begin with an upper-case letter, so what
// it lets through there begins with a number: "5G" passes, "3rd" fails on the r.
bool short_code(std::string_view word) {
  if (word.size() > 6) return false;
  for (const auto& s : scalars(word)) {
    if (!text::is_uppercase(s.c) && !text::is_numeric(s.c)) return false;
  }
  return true;
}

bool holds_alphanumeric(const Words& words, std::size_t start, std::size_t count) {
  for (std::size_t i = start; i < start + count; ++i) {
    for (const auto& s : scalars(words[i])) {
      if (alphanumeric(s.c)) return true;
    }
  }
  return false;
}

// The last run of `inserted` inside `before`: [start, start + size), or none.
std::optional<std::size_t> insert_span(const Words& before, const Words& inserted) {
  // The size test also keeps the unsigned subtraction below from wrapping.
  if (inserted.empty() || inserted.size() > before.size()) return std::nullopt;
  // Counts down so that the later of two equal runs wins. With 5 words and 2 inserted it tries 3,
  // 2, 1, 0; testing before the decrement lets 0 be tried and then ends the loop.
  for (std::size_t p = before.size() - inserted.size() + 1; p-- > 0;) {
    if (std::equal(inserted.begin(), inserted.end(), before.begin() + static_cast<std::ptrdiff_t>(p))) return p;
  }
  return std::nullopt;
}

}  // namespace

Words tokenize(std::string_view text) { return split_trimmed(text, alphanumeric); }

Words line_words(std::string_view text) {
  return split_trimmed(text, [](char32_t c) { return c == U'&' || alphanumeric(c); });
}

bool looks_like_correction(const Words& words) {
  if (words.empty()) return false;
  for (const auto& word : words) {
    if (word == "&") continue;
    const auto chars = scalars(word);
    const bool capitalised = !chars.empty() && text::is_uppercase(chars.front().c);
    if (!capitalised && !short_code(word)) return false;
    // Catches words capitalised for their place in a sentence, such as "The". One failing word
    // refuses the whole list.
    if (is_stop_word(text::to_lower(word))) return false;
  }
  return true;
}

std::vector<Correction> detect_corrections(std::string_view before, std::string_view after, std::string_view inserted) {
  if (before == after) return {};
  log::debug(kTarget, "correction: before={} after={}", before, after);
  const Words old_words = tokenize(before), new_words = tokenize(after), pasted = tokenize(inserted);
  // Words are compared exactly, letter case included, so pasted text that already reads
  // differently in `before` is not found and nothing is learned from it.
  const auto span_start = insert_span(old_words, pasted);
  if (!span_start) {
    log::debug(kTarget, "correction: inserted_text {} not found in before-text, skipping", inserted);
    return {};
  }
  const std::size_t span_end = *span_start + pasted.size();
  std::vector<Correction> out;
  for (const auto& r : replacements(old_words, new_words)) {
    const std::string old_text = joined(old_words, r.old_start, r.old_len);
    const std::string new_text = joined(new_words, r.new_start, r.new_len);
    // Overlap by one word is enough. With the span 2..4, a run over words 3 and 4 passes (3 < 4
    // and 5 > 2), while one that starts at word 4 does not.
    if (!(r.old_start < span_end && r.old_start + r.old_len > *span_start)) {
      log::debug(kTarget, "correction: hunk {} outside insert span ({}..{}), ignoring", old_text, *span_start, span_end);
      continue;
    }
    if (r.old_len > kMaxCorrectionWords || r.new_len > kMaxCorrectionWords) {
      log::debug(kTarget, "correction: hunk {} rejected, old_len={} new_len={} (max {})", old_text, r.old_len, r.new_len,
                 kMaxCorrectionWords);
      continue;
    }
    const Words replaced(new_words.begin() + static_cast<std::ptrdiff_t>(r.new_start),
                         new_words.begin() + static_cast<std::ptrdiff_t>(r.new_start + r.new_len));
    if (!looks_like_correction(replaced)) {
      log::debug(kTarget, "correction: replacement {} (for {}) failed proper-noun filter", new_text, old_text);
      continue;
    }
    log::debug(kTarget, "correction: accepted {} -> {}", old_text, new_text);
    out.push_back({old_text, new_text});
  }
  return out;
}

std::vector<Correction> line_edit_corrections(std::string_view before, std::string_view after, bool require_filter) {
  if (before == after) return {};
  const Words old_words = line_words(before), new_words = line_words(after);
  std::vector<Correction> out;
  for (const auto& r : replacements(old_words, new_words)) {
    if (r.old_len > kMaxCorrectionWords || r.new_len > kMaxCorrectionWords) continue;
    // Needed even with the name filter on: line_words keeps a lone "&" as a word, and
    // looks_like_correction passes over it, so a list of nothing else would be accepted.
    if (!holds_alphanumeric(new_words, r.new_start, r.new_len)) continue;
    if (require_filter && !looks_like_correction(Words(new_words.begin() + static_cast<std::ptrdiff_t>(r.new_start),
                                                       new_words.begin() + static_cast<std::ptrdiff_t>(r.new_start + r.new_len)))) {
      continue;
    }
    out.push_back({joined(old_words, r.old_start, r.old_len), joined(new_words, r.new_start, r.new_len)});
  }
  return out;
}

}  // namespace brisel_core::dictionary::correction

namespace brisel_core::dictionary {

// record_correction takes the term before the misheard words, the reverse of the order here. Both
// are string views, so a swap would compile unnoticed.
void contribute_correction(database::Pool& pool, std::string_view misheard, std::string_view term, std::string_view source) {
  log::info("brisel_core::dictionary", "📖 dictionary: recording correction from {}: '{}' -> '{}'", source, misheard, term);
  auto done = database::repositories::dictionary::DictionaryRepository::record_correction(pool, term, misheard, source);
  if (!done) log::warn("brisel_core::dictionary", "dictionary: failed to record correction from {}: {}", source, done.error().display());
}

}  // namespace brisel_core::dictionary
