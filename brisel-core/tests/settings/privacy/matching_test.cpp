// Where a name matches and how it is replaced, over tables of names and texts.
#include "settings/privacy/matching.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {
namespace matching_test {

using namespace brisel_core::settings::privacy::matching;

std::u32string needle_chars(std::string_view name) {
  auto needle = Needle::create(name);
  return needle ? needle->chars() : U"<none>";
}

TEST(Needle, WordsAreLowerCasedAndJoinedByOneSpace) {
  struct Case {
    std::string_view name;
    std::u32string chars;
  };
  const Case cases[] = {
      {"Anna", U"anna"},
      {" \t Anna \n Smith\u3000", U"anna smith"},
      {"a b", U"a b"},  // two one-letter words are enough
      {"\u0130pek", U"i\u0307pek"},
      {"\u0130", U"i\u0307"},  // one character whose mapping gives two
      {"\u039D\u0399\u039A\u039F\u03A3", U"\u03BD\u03B9\u03BA\u03BF\u03C3"},  // context-free: the capital sigma stays medial
      {"A", U"<none>"},
      {"", U"<none>"},
      {" \t\n ", U"<none>"},
      {"  a  ", U"<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(needle_chars(c.name), c.chars) << c.name;
}

// The matched substrings of `text` (by the byte ranges found).
std::vector<std::string> matched(std::string_view name, std::string_view text) {
  std::vector<std::string> out;
  for (const auto m : find_all(text, *Needle::create(name))) out.emplace_back(text.substr(m.start, m.end - m.start));
  return out;
}

TEST(FindAll, WholeWordsWithoutFoldingOrNormalisation) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view name;
    std::string_view text;
    V found;
  };
  const Case cases[] = {
      // Any letter case; the name followed by punctuation, an underscore, or in parentheses.
      {"Anna", "anna ANNA aNnA", V{"anna", "ANNA", "aNnA"}},
      {"anna", "Anna's idea. Anna. Anna_b (Anna)", V{"Anna", "Anna", "Anna", "Anna"}},
      // A letter or digit touching the name.
      {"Anna", "Annabel Joanna Anna2 2Anna", V{}},
      // Any run of white space between the words, a line break included; not a hyphen or nothing.
      {"Anna Smith", "Anna Smith|Anna   Smith|Anna\tSmith|Anna\r\nSmith|Anna\u00A0Smith",
       V{"Anna Smith", "Anna   Smith", "Anna\tSmith", "Anna\r\nSmith", "Anna\u00A0Smith"}},
      {"Anna Smith", "Anna-Smith AnnaSmith", V{}},
      // No accent folding and no normalisation.
      {"Jos\u00E9", "Jose", V{}},
      {"Jos\u00E9", "Jose\u0301", V{}},
      {"Jose", "Jos\u00E9", V{}},
      {"Jos\u00E9", "JOS\u00C9", V{"JOS\u00C9"}},
      // U+0130 lower-cases to i and a combining dot, in the name and in the text alike.
      {"\u0130pek", "\u0130pek, i\u0307pek, ipek", V{"\u0130pek", "i\u0307pek"}},
      // A match may not end inside one text character's mapping.
      {"xi", "X\u0130", V{}},
      // Context-free: capital sigma maps to the medial form, never to the final one.
      {"\u039D\u0399\u039A\u039F\u03A3", "\u03BD\u03B9\u03BA\u03BF\u03C2", V{}},
      {"\u039D\u0399\u039A\u039F\u03A3", "\u039D\u0399\u039A\u039F\u03A3 \u03BD\u03B9\u03BA\u03BF\u03C3", V{"\u039D\u0399\u039A\u039F\u03A3", "\u03BD\u03B9\u03BA\u03BF\u03C3"}},
      // No overlap: the scan goes on after a match; a candidate touching a letter is refused.
      {"a-a", "a-a-a", V{"a-a"}},
      {"anna", "annanna", V{}},
      // A needle that starts with a character that is no word character sets no left boundary.
      {"@anna", "x@anna", V{"@anna"}},
      {"Anna", "", V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(matched(c.name, c.text), c.found) << c.name << " in " << c.text;
}

// Raw bytes where texts touch (a database page: "2379Sync with Ingrid Solberg2026-12-28"): the
// name counts also against digits and letters, in any case and spacing a match allows, and in
// bytes that are no UTF-8; a name only partly there, or accent-folded, does not.
TEST(ContainsAnywhere, WordBoundsAside) {
  const auto needle = *Needle::create("Ingrid Solberg");
  struct Case {
    std::string_view bytes;
    bool found;
  };
  const Case cases[] = {
      {"2379Sync with Ingrid Solberg2026-12-28T0", true},
      {"xINGRID\nSOLBERGx", true},
      {"abcingrid \t solbergdef", true},
      {"\xFF\x01Ingrid\r\nSolberg\x00", true},
      {"Ingrid Solber", false},
      {"IngridSolberg", false},
      {"Ingrid S\u00f6lberg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_anywhere(c.bytes, needle), c.found) << c.bytes;
  EXPECT_FALSE(contains(cases[0].bytes, needle));
}

TEST(FindAll, RangesAreBytesOfTheTextAsGiven) {
  const auto anna = *Needle::create("Anna");
  // The third character takes two bytes: the name at the ninth character starts at byte 9.
  EXPECT_EQ(find_all("ab\u00E9 def Anna", anna), (std::vector<Match>{{9, 13}}));
  // A character whose mapping is two characters long shifts no offset after it.
  EXPECT_EQ(find_all("\u0130 Anna \u0130 anna", anna), (std::vector<Match>{{3, 7}, {11, 15}}));
  // A byte that is not UTF-8 counts as one character of its own.
  EXPECT_EQ(find_all("\xFF" "Anna \xC3 Anna\xC3", anna), (std::vector<Match>{{1, 5}, {8, 12}}));
  EXPECT_TRUE(contains("x Anna", anna));
  EXPECT_FALSE(contains("Annabel", anna));
}

TEST(Scrub, ReplacesEveryMatchWithWhatLiesBetweenItsWords) {
  const auto name = *Needle::create("anna smith");
  struct Case {
    std::string_view text;
    std::string_view scrubbed;
    std::uint64_t count;
  };
  const Case cases[] = {
      {"Anna Smith met ANNA  SMITH.", "[removed] met [removed].", 2},
      {"Ask Anna\n\t Smith: \u00E9t\u00E9", "Ask [removed]: \u00E9t\u00E9", 1},
      {"Anna Smithson and Anna-Smith", "Anna Smithson and Anna-Smith", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    const auto result = scrub(c.text, name);
    EXPECT_EQ(result.text, c.scrubbed) << c.text;
    EXPECT_EQ(result.count, c.count) << c.text;
  }
}

TEST(ScrubJsonText, StringValuesOnlyWrittenBackCompactInNameOrder) {
  const auto anna = *Needle::create("Anna");
  struct Case {
    std::string_view text;
    std::string_view scrubbed;
    std::uint64_t count;
  };
  const Case cases[] = {
      // The second-written member holds the name: compact, members by name.
      {R"({ "b" : "ask Anna",  "a" : 1 })", R"({"a":1,"b":"ask [removed]"})", 1},
      // A member name is never touched: nothing changes, byte for byte.
      {R"({ "Anna" : "x",  "n" : 2.50 })", R"({ "Anna" : "x",  "n" : 2.50 })", 0},
      // Deep inside arrays and objects.
      {R"([{"k":[["x", "Anna!"]]}, "Anna"])", R"([{"k":[["x","[removed]!"]]},"[removed]"])", 2},
      // A name written twice keeps its last value.
      {R"({"a":"Anna","a":"Bob","z":"Anna"})", R"({"a":"Bob","z":"[removed]"})", 1},
      {R"({"a":"Bob","a":"Anna"})", R"({"a":"[removed]"})", 1},
      // Escapes only where JSON needs them; other characters as themselves; numbers canonical.
      {"{\"s\":\"Anna \\u00e9\\n/\\u0001\",\"n\":1E3}", "{\"n\":1000.0,\"s\":\"[removed] \u00E9\\n/\\u0001\"}", 1},
      // White space around the document is allowed.
      {"\n \"Anna\" \n", R"("[removed]")", 1},
      // Not one strict document: scrubbed as plain text, wherever the name is.
      {R"({"a":"Anna",})", R"({"a":"[removed]",})", 1},
      {R"("Anna" /* Anna */)", R"("[removed]" /* [removed] */)", 2},
      {R"({"Anna": 1} x)", R"({"[removed]": 1} x)", 1},
      {"Anna wrote this", "[removed] wrote this", 1},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    const auto result = scrub_json_text(c.text, anna);
    EXPECT_EQ(result.text, c.scrubbed) << c.text;
    EXPECT_EQ(result.count, c.count) << c.text;
  }
}

TEST(ScrubValue, ChangesOnlyStringsThatMatch) {
  auto value = nlohmann::json::parse(R"({"Anna":{"list":["Anna and anna",true,null,3,"Bob"]},"t":"Annabel"})");
  EXPECT_EQ(scrub_value(value, *Needle::create("anna")), 2u);
  EXPECT_EQ(value, nlohmann::json::parse(R"({"Anna":{"list":["[removed] and [removed]",true,null,3,"Bob"]},"t":"Annabel"})"));
}

}  // namespace matching_test
}  // namespace
