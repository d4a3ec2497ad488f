/*
 * Narrows a transcript to the lines a question can be answered from within a cost budget. `stems`
 * turns the question into search stems, and `select_lines` prices each line with `line_cost` and
 * either hands the whole set back or ranks the lines with `score` and picks greedily. Costs are
 * reckoned on trimmed and clipped text, while the returned lines keep their full text. No state is
 * kept between calls.
 */
#include "ask/select.h"

#include <algorithm>
#include <iterator>

#include "text/unicode.h"

namespace brisel_core::ask {
namespace {

// Bounds what one line can cost: a longer text counts as 1201 code points with the "…", so (1201 ×
// 35 + 99) / 100 + 12 = 433 at most.
constexpr std::size_t kLineChars = 1200;
constexpr std::size_t kMaxStems = 10;

// Compared with whole lower-cased words, so an entry must be in lower case to match. Words under
// three characters need no entry, since `stems` drops them by length.
constexpr std::string_view kStopWords[] = {
    // English
    "the", "and", "for", "are", "was", "were", "what", "when", "who", "whom", "whose", "which", "how", "why", "did", "does",
    "this", "that", "these", "those", "with", "from", "about", "have", "has", "had", "will", "would", "should", "could", "can",
    "not", "you", "your", "they", "them", "their", "there", "here", "any", "all", "said", "say", "session", "sessions",
    "meeting", "meetings", "tell", "been", "into",
    // Danish
    "hvad", "hvem", "hvor", "hvornår", "hvorfor", "hvordan", "hvilke", "hvilken", "hvilket", "blev", "bliver", "var", "har",
    "det", "den", "der", "die", "ikke", "som", "jeg", "mødet", "møder", "sagde", "siger", "til", "med", "fra", "kan", "skal",
    "ved", "nogen"};
// Adding or removing a word means changing this count too, or the build fails.
static_assert(std::size(kStopWords) == 81);

bool is_stop_word(std::string_view word) { return std::find(std::begin(kStopWords), std::end(kStopWords), word) != std::end(kStopWords); }

bool is_word_character(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

}  // namespace

std::string clip(std::string_view s, std::size_t max_chars) {
  if (text::count_chars(s) <= max_chars) return std::string(s);
  std::string out(text::first_chars(s, max_chars));
  out += "…";
  return out;
}

std::uint64_t line_cost(const AskLine& line) {
  // Integer division after adding 99 rounds up: 100 code points give 3599 / 100 = 35, plus 12 is
  // 47; 101 give 36, plus 12 is 48. An empty text still costs 12.
  const std::uint64_t chars = text::count_chars(clip(text::trim_unicode_space(line.text), kLineChars));
  return (chars * 35 + 99) / 100 + 12;  // exact ceiling; 0.35 has no exact binary form
}

std::vector<std::string> stems(std::string_view question) {
  std::vector<std::string> words;
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The limit counts accepted words, not stems: "budget" and "budgets" both give "budge", which is
  // stored once but uses two of the ten places.
  while (pos < question.size() && words.size() < kMaxStems) {
    std::size_t length = 0;
    // Skip separators, then take the run of alphanumeric characters.
    char32_t c = text::decode_at(question, pos, &length);
    if (!is_word_character(c)) {
      pos += length;
      continue;
    }
    const std::size_t start = pos;
    while (pos < question.size()) {
      c = text::decode_at(question, pos, &length);
      if (!is_word_character(c)) break;
      pos += length;
    }
    std::string word = text::to_lower(question.substr(start, pos - start));
    const std::size_t n = text::count_chars(word);
    if (n < 3 || is_stop_word(word) || std::find(words.begin(), words.end(), word) != words.end()) continue;
    // Counted in code points after lower-casing: "plan" stays whole, "budget" becomes "budge" and
    // "decision" becomes "decisi".
    const std::size_t k = n <= 4 ? n : (n <= 6 ? n - 1 : n - 2);
    std::string stem(text::first_chars(word, k));
    words.push_back(std::move(word));
    if (std::find(out.begin(), out.end(), stem) == out.end()) out.push_back(std::move(stem));
  }
  return out;
}

std::uint64_t score(const AskLine& line, const std::vector<std::string>& stems) {
  // A plain substring search, so the stem "plan" also matches "explanation". Stems must already be
  // lower-cased.
  std::string haystack = text::to_lower(line.text);
  if (line.speaker) {
    // Stems hold no spaces, so none can match across the join of text and speaker.
    haystack += ' ';
    haystack += text::to_lower(*line.speaker);
  }
  return static_cast<std::uint64_t>(
      std::count_if(stems.begin(), stems.end(), [&](const std::string& stem) { return haystack.find(stem) != std::string::npos; }));
}

Selection select_lines(std::vector<AskLine> lines, const std::vector<std::string>& stems, std::uint64_t budget,
                       std::optional<std::size_t> line_limit, bool neighbours, bool forced) {
  const std::size_t n = lines.size();
  std::vector<std::uint64_t> costs(n);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    costs[i] = line_cost(lines[i]);
    total += costs[i];
  }
  // The total must cover all lines before this test, since passing them whole is all or nothing.
  if (!forced && (!line_limit || n <= *line_limit) && total <= budget) return {.lines = std::move(lines), .excerpt = false};

  std::vector<std::uint64_t> scores(n);
  for (std::size_t i = 0; i < n; ++i) scores[i] = score(lines[i], stems);
  std::vector<std::size_t> matched;
  for (std::size_t i = 0; i < n; ++i) {
    if (scores[i] > 0) matched.push_back(i);
  }
  // Stability keeps equal scores in their given order, so the earlier line gets the first claim on
  // the budget.
  std::stable_sort(matched.begin(), matched.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });

  std::vector<bool> chosen(n, false);
  std::size_t count = 0;
  std::uint64_t used = 0;
  auto try_line = [&](std::size_t i) {
    // Skipping instead of stopping lets cheaper lines fill the rest: with budget 100 and costs 60,
    // 50 and 30, the first and third are taken. The `chosen` test keeps a line near two matches
    // from being charged twice.
    if (chosen[i] || (line_limit && count >= *line_limit) || used + costs[i] > budget) return;
    chosen[i] = true;
    ++count;
    used += costs[i];
  };
  auto try_at = [&](std::size_t i, std::ptrdiff_t offset) {
    // Signed arithmetic makes the line before index 0 come out as -1, which the range test
    // rejects, instead of wrapping round.
    const auto j = static_cast<std::ptrdiff_t>(i) + offset;
    if (j >= 0 && j < static_cast<std::ptrdiff_t>(n)) try_line(static_cast<std::size_t>(j));
  };

  if (matched.empty()) {
    for (std::size_t i = 0; i < n; ++i) try_line(i);
  } else {
    for (std::size_t i : matched) try_line(i);
    if (neighbours) {
      // Nearer context of every match goes before farther context of any: matches at 10 and 20 try
      // 9, 11, 19, 21, then 8, 12, 18, 22.
      for (std::ptrdiff_t distance : {1, 2}) {
        for (std::size_t i : matched) {
          try_at(i, -distance);
          try_at(i, distance);
        }
      }
    }
  }

  Selection out{.excerpt = true};
  out.lines.reserve(count);
  // Walking by index puts the picks back in their given order, whatever their score.
  for (std::size_t i = 0; i < n; ++i) {
    if (chosen[i]) out.lines.push_back(std::move(lines[i]));
  }
  return out;
}

}  // namespace brisel_core::ask
