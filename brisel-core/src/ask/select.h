// Which transcript lines a question is shown: search stems from the question, a cost per line in
// about model tokens, a score per line, and the selection that fits the model's budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel_core::ask {

// One transcript line as Ask selects, prints and cites it.
struct AskLine {
  std::optional<double> t;  // seconds from the recording start
  std::string meeting_id;
  std::string title;
  std::optional<std::string> date;  // "YYYY-MM-DD" (UTC)
  std::string line_id;
  std::string text;  // the user's correction when there is one
  std::optional<std::string> speaker;
};

struct Selection {
  std::vector<AskLine> lines{};  // in their given order
  bool excerpt = false;        // false: the lines were passed through whole
};

// `text` when it has at most `max_chars` code points, else its first `max_chars` and "…".
std::string clip(std::string_view text, std::size_t max_chars);

// ⌈0.35 × c⌉ + 12, c the code points of the trimmed text clipped to 1200 (the "…" counts).
std::uint64_t line_cost(const AskLine& line);

// Up to ten distinct stems, in question order: words are runs of alphanumeric characters,
// lower-cased; words under three characters, stop words and repeats are skipped; a word of 5-6
// characters loses one, of 7 or more two.
std::vector<std::string> stems(std::string_view question);

// How many stems occur in the lower-cased text (and speaker name); each counts once.
std::uint64_t score(const AskLine& line, const std::vector<std::string>& stems);

// All lines, unchanged, when not `forced` and they fit both the budget and the line limit;
// otherwise the best-scoring lines (then, with `neighbours`, the lines one and then two away from
// each) that fit, or, when nothing matches, the earliest lines that fit. A line is passed over,
// never ends the walk, when it does not fit.
Selection select_lines(std::vector<AskLine> lines, const std::vector<std::string>& stems, std::uint64_t budget,
                       std::optional<std::size_t> line_limit, bool neighbours, bool forced);

}  // namespace brisel_core::ask
