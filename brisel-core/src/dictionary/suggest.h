// Likely replacements for a doubtful word of a transcript line, from what the system knows of the
// user's world: the vocabulary, the names of voices and consent participants, tags, words of
// recent meeting titles, and capitalised words of the meeting's own lines and corrections.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/pool.h"

namespace brisel_core::dictionary::suggest {

// Where a candidate comes from; the kind sets how it is matched and its rank bonus.
enum class CandidateKind : std::uint8_t { Vocabulary = 0, Person = 1, Context = 2, Transcript = 3 };

// One source text for suggestions.
struct Candidate {
  std::string text;
  std::uint32_t weight = 1;
  CandidateKind kind = CandidateKind::Transcript;

  static Candidate make(std::string_view text, CandidateKind kind, std::uint32_t weight) { return {std::string(text), weight, kind}; }
};

// What the session page offers for one line: the uncertain word as stored (none when there is
// nothing to suggest for) and up to three options, best first.
struct LineSuggestions {
  std::optional<std::string> heard;
  std::vector<std::string> options;

  // {"heard","options"}
  std::string to_json() const;
};

// The suggestions for the line `line_id` of `meeting_id`; a line that is not the meeting's, or has
// no uncertain word, gets none. Fails with the first database error.
database::DbResult<LineSuggestions> for_line(database::Pool& pool, std::string_view meeting_id, std::string_view line_id);

// The candidates of one meeting, in source order.
database::DbResult<std::vector<Candidate>> gather_candidates(database::Pool& pool, std::string_view meeting_id);

// Up to three output texts for `heard`, highest rank first, ties in byte order; never `heard`
// itself in any letter case.
std::vector<std::string> suggest(std::string_view heard, const std::vector<Candidate>& candidates);

// Whether `b` may be what was said where `a` was heard, and the score (0..1) of the better of the
// spelling and the sound comparison.
std::pair<bool, float> similarity(std::string_view a, std::string_view b);

// The optimal string alignment distance over characters (adjacent swaps cost 1).
std::size_t edit_distance(std::string_view a, std::string_view b);

// Lower case, accents and ligatures of common Latin letters folded, and everything that is no
// letter or digit dropped: "Ærø-Bø" becomes "aerobo".
std::string fold(std::string_view text);

// A rough sound key of a folded text: "christian" and "kristian" share "kristian".
std::string phonetic(std::string_view folded);

// Adds extra + 1 to the count of each word of `text` that begins with an upper-case letter, has
// at least three characters and is no stop word.
void count_capitalised(std::string_view text, std::uint32_t extra, std::map<std::string, std::uint32_t>& counts);

// The text split at white space, with every character that is not a letter or number trimmed from
// both ends of each piece; empty pieces dropped.
std::vector<std::string> words_of(std::string_view text);

}  // namespace brisel_core::dictionary::suggest
