/*
 * Looks a word up in a fixed list by comparing it with the entries one after another. The
 * comparison is exact and the entries are lower case, so a caller that passes "Monday" instead of
 * "monday" gets no match.
 */
#include "dictionary/stop_words.h"

#include <algorithm>
#include <array>

namespace brisel_core::dictionary {
namespace {

// "may" is left out on purpose: it is also a name.
constexpr std::array<std::string_view, 66> STOP_WORDS = {
    "the",      "this",     "that",      "these",    "those",    "there",     "here",      "then",    "than",     "and",
    "but",      "for",      "with",      "from",     "into",     "onto",      "about",     "after",   "before",   "when",
    "where",    "what",     "which",     "while",    "would",    "could",     "should",    "shall",   "will",     "can",
    "cannot",   "not",      "yes",       "okay",     "well",     "just",      "like",      "also",    "very",     "really",
    "actually", "basically", "monday",   "tuesday",  "wednesday", "thursday", "friday",    "saturday", "sunday",  "january",
    "february", "march",    "april",     "june",     "july",     "august",    "september", "october", "november", "december",
    "today",    "tomorrow", "yesterday", "morning",  "afternoon", "evening"};

}  // namespace

// The array's size is written out: a word added without raising it does not compile, and a word
// removed without lowering it leaves an empty entry that matches empty input.
bool is_stop_word(std::string_view lower) { return std::find(STOP_WORDS.begin(), STOP_WORDS.end(), lower) != STOP_WORDS.end(); }

}  // namespace brisel_core::dictionary
