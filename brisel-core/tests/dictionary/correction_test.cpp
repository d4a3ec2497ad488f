// What corrected lines and corrected dictation teach the vocabulary, and how a contribution lands
// in its table.

#include "dictionary/correction.h"

#include <gtest/gtest.h>

#include "database/repositories/dictionary.h"
#include "database/row_fixture.h"
#include "sessions/actions.h"

namespace {
namespace correction_test {

using namespace brisel_core::dictionary::correction;
using brisel_core::database::Row;
using brisel_core::database::models::DictionaryEntry;
using brisel_core::database::repositories::dictionary::DictionaryRepository;
using brisel_core::database::row_test::ok;

// "old>new" per correction.
std::vector<std::string> pairs(const std::vector<Correction>& found) {
  std::vector<std::string> out;
  // The order of the corrections is kept, so comparing with a list of pairs checks order and count
  // as well as text.
  for (const auto& c : found) out.push_back(c.old_text + ">" + c.new_text);
  return out;
}
using V = std::vector<std::string>;

TEST(Correction, WordsOfATextTrimPunctuationAtTheEndsOnly) {
  // The apostrophe and hyphen inside O'Brien-Smith survive because only the ends are trimmed. A
  // piece made of punctuation alone, such as "--", trims to nothing and gives no word.
  EXPECT_EQ(tokenize("  \"Hello,  O'Brien-Smith!\t(ok) -- "), (V{"Hello", "O'Brien-Smith", "ok"}));
  EXPECT_EQ(tokenize("R&D & co"), (V{"R&D", "co"}));
  // Unlike tokenize, line_words keeps a lone ampersand as a word, and "&." is trimmed down to one.
  EXPECT_EQ(line_words("R&D & co &."), (V{"R&D", "&", "co", "&"}));
  EXPECT_EQ(tokenize("Ærø 3D…"), (V{"Ærø", "3D"}));
}

TEST(Correction, ProperNounFilter) {
  struct Case {
    V words;
    bool passes;
  };
  // One refused word fails the whole list, and so does an empty list. Stop words are refused in
  // capitals too ("THE"). A number passes with six digits and fails with seven, while seven
  // capital letters pass. "iPhone" fails on its small first letter.
  const std::vector<Case> cases = {
      {{"Jon", "Smith"}, true},   {{"Ærø"}, true},        {{"3D"}, true},          {{"4K"}, true},
      {{"123456"}, true},         {{"1234567"}, false},   {{"their"}, false},      {{"Monday"}, false},
      {{"THE"}, false},           {{"Smith", "and"}, false}, {{"AT&T", "&"}, true}, {{"&"}, true},
      {{}, false},                {{"ABCDEFG"}, true},    {{"iPhone"}, false},     {{"ÆØÅÆ"}, true},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& w : c.words) label += w + " ";
    EXPECT_EQ(looks_like_correction(c.words), c.passes) << label;
  }
}

TEST(Correction, LineEditsLearnSmallReplacements) {
  struct Case {
    std::string before, after;
    // When true, the new words must also pass the proper noun filter: "there>their" is learned
    // without it and refused with it.
    bool filter;
    V learned;
  };
  // The two sides of a replacement may differ in word count, as in "three d>3D". A replacement
  // that is just "&" teaches nothing even unfiltered, although the filter alone accepts that word.
  // The last two number cases sit on either side of the six-digit limit.
  const std::vector<Case> cases = {
      {"we met jon smith today", "we met Jon Smith today", true, {"jon smith>Jon Smith"}},
      {"we met jon smith today", "we met jon smith today", false, {}},
      {"over there now", "over their now", false, {"there>their"}},
      {"over there now", "over their now", true, {}},
      {"see you monday", "see you Monday", true, {}},
      {"in three d", "in 3D", true, {"three d>3D"}},
      {"the four k screen", "the 4K screen", true, {"four k>4K"}},
      {"code one two three", "code 123456", true, {"one two three>123456"}},
      {"code one two three", "code 1234567", true, {}},
      {"call bob now", "call bob Ross now", false, {}},  // an added word alone
      {"call bob ross now", "call bob now", false, {}},  // a removed word alone
      // A five-word rewrite teaches nothing, a small change elsewhere in the line still does.
      {"hi jon it was a nice day indeed ok", "hi Jon it felt rather good to me indeed ok", true, {"jon>Jon"}},
      {"salt and pepper", "salt & pepper", false, {}},
      {"salt and pepper", "salt &. pepper", false, {}},
      {"ask at and t", "ask AT&T", true, {"at and t>AT&T"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairs(line_edit_corrections(c.before, c.after, c.filter)), c.learned) << c.before << " -> " << c.after;
  }
}

TEST(Correction, DictationLearnsOnlyInsideThePastedWords) {
  struct Case {
    std::string before, after, inserted;
    V learned;
  };
  // There is no filter flag here: the last case shows that dictation is filtered anyway. In the
  // case with two bobs, counting both changes would give the pair twice, so the single pair proves
  // that the first change was ignored.
  const std::vector<Case> cases = {
      {"Dear team, meet jon tomorrow", "Dear team, meet Jon tomorrow", "meet jon tomorrow", {"jon>Jon"}},
      // The changed word lies outside the pasted words.
      {"dear team, meet jon", "Dear Team, meet jon", "meet jon", {}},
      // The pasted words are gone from the text before.
      {"meet jon", "meet Jon", "see bob", {}},
      {"meet jon", "meet Jon", "", {}},
      {"same text", "same text", "same", {}},
      // The pasted word occurs twice: the later one is the span, so only the second change counts.
      {"bob said hi to bob", "Rob said hi to Rob", "bob", {"bob>Rob"}},
      {"ok bob", "ok their", "bob", {}},  // refused by the filter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairs(detect_corrections(c.before, c.after, c.inserted)), c.learned) << c.before << " -> " << c.after;
  }
}

class Learning : public brisel_core::database::row_test::RowFixture {
 protected:
  std::vector<DictionaryEntry> entries() { return ok(DictionaryRepository::list_all(pool())); }
};

TEST_F(Learning, ContributionsMakeAndStrengthenOneEntry) {
  brisel_core::dictionary::contribute_correction(pool(), "jon smith", "Jon Smith", "correction");
  auto first = entries();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].term, "Jon Smith");
  EXPECT_EQ(first[0].misheard, "jon smith");
  EXPECT_EQ(first[0].source, "correction");
  EXPECT_EQ(first[0].frequency, 1);
  EXPECT_EQ(first[0].first_seen, first[0].last_seen);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the id
  // begins with "dict-".
  EXPECT_EQ(first[0].id.rfind("dict-", 0), 0u);

  // Another ASCII letter case from dictation strengthens the same entry, in its first spelling.
  brisel_core::dictionary::contribute_correction(pool(), "john smith", "JON SMITH", "dictation");
  // A repeat updates the row in place: frequency goes from 1 to 2, and source and misheard take
  // the newest values, while id, term and first_seen stay. The last_seen check allows equality
  // because both calls may get the same time.
  auto second = entries();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].id, first[0].id);
  EXPECT_EQ(second[0].term, "Jon Smith");
  EXPECT_EQ(second[0].frequency, 2);
  EXPECT_EQ(second[0].source, "dictation");
  EXPECT_EQ(second[0].misheard, "john smith");
  EXPECT_EQ(second[0].first_seen, first[0].first_seen);
  EXPECT_GE(second[0].last_seen, first[0].last_seen);

  // A failed write is only logged.
  pool().close();
  // With the pool closed nothing can be read back, so this step passes simply by returning without
  // an exception.
  brisel_core::dictionary::contribute_correction(pool(), "x", "X", "correction");
}

TEST_F(Learning, ACorrectedLineTeachesTheVocabularyEachTimeItIsSaved) {
  add_meeting("meeting-1");
  // The row holds the text before the edit. The calls below pass just the new text, so the old
  // words must come from here.
  run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t1', 'meeting-1', 'we met jon smith today', '00:00')");
  using brisel_core::sessions::actions::learn_from_line_edit;
  learn_from_line_edit(pool(), "meeting-1", "t1", "we met Jon Smith today", false);
  // The same edit counts again, so the first call must have left the stored line as it was. Had it
  // saved the new text, this call would find no difference and the frequency would stay at 1.
  learn_from_line_edit(pool(), "meeting-1", "t1", "we met Jon Smith today", false);
  learn_from_line_edit(pool(), "meeting-1", "t1", "we met jon smith there", false);  // filtered out
  auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].term, "Jon Smith");
  EXPECT_EQ(all[0].frequency, 2);
  EXPECT_EQ(all[0].source, "correction");
}

}  // namespace correction_test
}  // namespace
