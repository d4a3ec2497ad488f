// Learning the vocabulary from corrections: the small word replacements between what recognition
// wrote and what the user made of it, from corrected transcript lines and corrected dictation.
// Detectors are plain functions; only contribute_correction touches the database.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"

namespace brisel_core::dictionary::correction {

// The most words on either side of a correction that is learned.
inline constexpr std::size_t kMaxCorrectionWords = 4;

// One learned correction: the words that were replaced (the entry's misheard) and the words that
// took their place (its term), each side joined by single spaces.
struct Correction {
  std::string old_text;
  std::string new_text;
};

// The text split at white space, with every character that is not a letter or number trimmed
// from both ends of each piece; empty pieces dropped.
std::vector<std::string> tokenize(std::string_view text);
// As tokenize, but "&" counts as a letter at the ends, so a lone "&" is a word.
std::vector<std::string> line_words(std::string_view text);

// Whether the words look like a name or a term: each (a lone "&" passed over) begins with an
// upper-case letter, or is a short code or number (at most 6 bytes, all upper case or numeric),
// and is no stop word. An empty list does not pass.
bool looks_like_correction(const std::vector<std::string>& words);

// Dictation: the small replacements inside the pasted words between the field's text right after
// the paste (`before`) and its text now (`after`), that look like a name or a term.
std::vector<Correction> detect_corrections(std::string_view before, std::string_view after, std::string_view inserted);

// Transcript lines: the small replacements between a line's recognised words and its corrected
// text whose new words hold a letter or digit; with `require_filter`, only those that look like a
// name or a term.
std::vector<Correction> line_edit_corrections(std::string_view before, std::string_view after, bool require_filter);

}  // namespace brisel_core::dictionary::correction

namespace brisel_core::dictionary {

// Records one correction as a vocabulary term, or strengthens the entry that holds it; a failed
// write is logged, never returned.
void contribute_correction(database::Pool& pool, std::string_view misheard, std::string_view term, std::string_view source);

}  // namespace brisel_core::dictionary
