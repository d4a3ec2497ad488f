// Choosing the lines a question is shown: stems, costs, scores and the walk within the budget.

#include "ask/select.h"

#include <gtest/gtest.h>

namespace {
namespace select_test {

using namespace brisel_core::ask;
using Stems = std::vector<std::string>;

// Follows a question to the lines shown with it: stems are cut from the question, a score counts
// the stems a line holds, a cost prices the line, and select_lines spends a budget on the chosen
// lines. The budgets in the later tests are worked out from the cost formula, so a change to that
// formula shifts them too. Lines built here share a title and date and get running ids, so the
// tests tell them apart by text.
AskLine text_line(std::string text, std::optional<std::string> speaker = std::nullopt) {
  static int next = 0;
  return {.t = 1, .meeting_id = "m", .title = "Weekly", .date = "2026-07-20", .line_id = "l" + std::to_string(next++),
          .text = std::move(text), .speaker = std::move(speaker)};
}

std::vector<std::string> texts(const Selection& s) {
  std::vector<std::string> out;
  for (const auto& l : s.lines) out.push_back(l.text);
  return out;
}

TEST(Clip, CountsCodePoints) {
  EXPECT_EQ(clip("ææææ", 4), "ææææ");
  EXPECT_EQ(clip("æææææ", 4), "ææææ…");
}

// The cost is 35 per 100 characters, rounded up, plus 12: 20 characters give 7 + 12 = 19. It
// levels off at 433, the price of 1201 characters, which is what 1200 characters and a clip's
// ellipsis come to.
TEST(LineCost, CeilingOfThirtyFivePerHundredCharactersPlusTwelve) {
  const struct {
    std::size_t chars;
    std::uint64_t cost;
  } cases[] = {{0, 12}, {20, 19}, {100, 47}, {1200, 432}, {1201, 433}, {5000, 433}};
  for (const auto& c : cases) EXPECT_EQ(line_cost(text_line(std::string(c.chars, 'x'))), c.cost) << c.chars;
  EXPECT_EQ(line_cost(text_line("  \t" + std::string(100, 'x') + "\n ")), 47u) << "trimmed first";
}

// Words of four or five characters keep four, six or seven keep five, and eight keep six.
// Duplicates are dropped after the cut, so "Budgets budget" leaves one stem, and the eleventh word
// falls to a limit of ten.
TEST(Stems, FromTheQuestion) {
  const struct {
    std::string question;
    Stems expected;
  } cases[] = {
      {"What did Anna say about the budget deadline?", {"anna", "budge", "deadli"}},
      {"Budgets budget", {"budge"}},
      {"Det det DET ok is", {}},
      {"Hvornår blev mødet holdt?", {"hold"}},
      {"ÆBLER æbler", {"æble"}},
      {"one1 two2 three3 four4 five5 sixsix7 seven7 eight8 nine9 ten10 eleven11",
       {"one1", "two2", "three", "four", "five", "sixsi", "seven", "eight", "nine", "ten1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(stems(c.question), c.expected) << c.question;
}

TEST(Score, CountsEachStemOnceInTextAndSpeaker) {
  const Stems s = {"anna", "budge", "deadli"};
  EXPECT_EQ(score(text_line("We moved the deadline", "Anna"), s), 2u);
  EXPECT_EQ(score(text_line("We moved the deadline"), s), 1u);
  EXPECT_EQ(score(text_line("DEADLINE deadline"), s), 1u);
}

TEST(SelectLines, PassesASmallMeetingThroughUnlessForced) {
  std::vector<AskLine> lines;
  for (int i = 0; i < 10; ++i) lines.push_back(text_line(std::string(100, 'a' + i)));  // 47 each, 470 in all
  // The stem matches no line, yet all ten come back, because 470 is within 8000.
  const auto whole = select_lines(lines, {"zzz"}, 8000, std::nullopt, true, false);
  EXPECT_FALSE(whole.excerpt);
  EXPECT_EQ(whole.lines.size(), 10u);
  const auto forced = select_lines(lines, {"zzz"}, 8000, 3, false, true);
  EXPECT_TRUE(forced.excerpt);
  EXPECT_EQ(texts(forced), (std::vector<std::string>{lines[0].text, lines[1].text, lines[2].text})) << "no match: earliest lines";
}

TEST(SelectLines, NeighboursOneAwayBeforeTwoAway) {
  std::vector<AskLine> lines;
  for (int i = 0; i < 9; ++i) lines.push_back(text_line("line " + std::to_string(i)));  // 15 each
  lines[5].text = "the budget";
  lines[0].text = "budget again";  // 17
  // Room for both matches (17 + 16) and three neighbours of 15, not for a fourth.
  const auto picked = select_lines(lines, {"budge"}, 78, std::nullopt, true, false);
  EXPECT_TRUE(picked.excerpt);
  EXPECT_EQ(texts(picked), (std::vector<std::string>{"budget again", "line 1", "line 4", "the budget", "line 6"}))
      << "matches first, then each match's line before and after; position 0 has no line before";
  // Cost no longer decides here: all nine lines come to 138, far below 1000, so the limit of seven
  // ends the walk.
  const auto wider = select_lines(lines, {"budge"}, 1000, 7, true, true);
  EXPECT_EQ(texts(wider), (std::vector<std::string>{"budget again", "line 1", "line 2", "line 3", "line 4", "the budget", "line 6"}))
      << "then two away, 2 (after 0) and 3 (before 5); the limit stops 7";
}

TEST(SelectLines, OrdersByScoreAndSkipsWhatDoesNotFit) {
  std::vector<AskLine> lines = {text_line("budget"), text_line(std::string(1300, 'x') + " budget deadline"), text_line("budget deadline"),
                                text_line("nothing")};
  // Costs 15, 433, 18 and 15; scores 1, 2, 2 and 0.
  const auto picked = select_lines(lines, {"budge", "deadli"}, 20, std::nullopt, false, true);
  EXPECT_EQ(texts(picked), (std::vector<std::string>{"budget deadline"}))
      << "the costly best match is passed over, never chosen; the better score goes first";
  // 18 + 15 = 33 fits in 40, and the 7 left over cannot pay 15 for the unmatched line.
  const auto both = select_lines(lines, {"budge", "deadli"}, 40, std::nullopt, false, true);
  EXPECT_EQ(texts(both), (std::vector<std::string>{"budget", "budget deadline"})) << "given order, not score order";
  // With no stems the walk starts at the earliest line. Its 200 characters cost 82, so it is
  // skipped, and the next two fit at 14 + 16 = 30.
  std::vector<AskLine> unmatched = {text_line(std::string(200, 'x')), text_line("short"), text_line("also short")};
  EXPECT_EQ(texts(select_lines(unmatched, {}, 40, std::nullopt, true, true)), (std::vector<std::string>{"short", "also short"}));
}

}  // namespace select_test
}  // namespace
