// Likely replacements for a line's doubtful word: the matching and ranking, and the candidates a
// meeting offers.

#include "dictionary/suggest.h"

#include <gtest/gtest.h>

#include "database/row_fixture.h"

namespace {
namespace suggest_test {

using namespace brisel_core::dictionary::suggest;
using brisel_core::database::row_test::ok;
using V = std::vector<std::string>;
using K = CandidateKind;

Candidate c(std::string text, K kind, std::uint32_t weight = 1) { return Candidate::make(text, kind, weight); }

TEST(Suggest, FoldPhoneticAndDistance) {
  EXPECT_EQ(fold("Ærø-Bø ßtraße 4K!"), "aerobosstrasse4k");
  EXPECT_EQ(fold("Łódź Čech"), "lodzcech");
  EXPECT_EQ(phonetic("christian"), "kristian");
  EXPECT_EQ(phonetic("philipp"), "filip");
  EXPECT_EQ(phonetic("schmidt"), "skmidt");
  EXPECT_EQ(phonetic("hannah"), "hana");
  EXPECT_EQ(phonetic("wyzocki"), "visoki");
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(edit_distance("ab", "ba"), 1u);   // one swap
  EXPECT_EQ(edit_distance("ca", "abc"), 3u);  // a swapped pair is not edited again
  EXPECT_EQ(edit_distance("æøå", "æoå"), 1u);  // characters, not bytes
}

TEST(Suggest, SimilarityOfTheWorkedExamples) {
  struct Case {
    std::string a, b;
    bool accepted;
    float score;
  };
  const std::vector<Case> cases = {
      {"jon", "John", true, 0.95f},       // one letter on 3 and 4, same sound
      {"sara", "Zara", true, 0.95f},      // one letter
      {"sara", "Zarah", false, 0.95f},    // two letters on a short word
      {"Kristian", "Christian", true, 0.95f},
      {"york", "York", true, 1.0f},
      {"", "York", false, 0.0f},
      {"!!", "York", false, 0.0f},
  };
  for (const auto& k : cases) {
    const auto [accepted, score] = similarity(k.a, k.b);
    EXPECT_EQ(accepted, k.accepted) << k.a << " " << k.b;
    EXPECT_FLOAT_EQ(score, k.score) << k.a << " " << k.b;
  }
}

TEST(Suggest, RankingOfTheWorkedExamples) {
  struct Case {
    std::string heard;
    std::vector<Candidate> candidates;
    V options;
  };
  const std::vector<Case> cases = {
      // A voice's name offers its matching word, never the whole name.
      {"jon", {c("John Smith", K::Person)}, {"John"}},
      // A vocabulary entry of several words is offered whole for one of its words.
      {"york", {c("New York", K::Vocabulary, 3)}, {"New York"}},
      {"sara", {c("Zarah", K::Person), c("Zara", K::Person)}, {"Zara"}},
      {"Kristian", {c("Christian", K::Vocabulary)}, {"Christian"}},
      // The heard word itself is never offered, in any letter case; with punctuation it is another text.
      {" anna ", {c("ANNA", K::Person), c("Anna", K::Vocabulary)}, {}},
      {"anna", {c("Anna.", K::Vocabulary)}, {"Anna."}},
      // One option from two sources, written as the higher-ranked source has it.
      {"ana", {c("ANNA", K::Person), c("Anna", K::Vocabulary)}, {"Anna"}},
      // Equal ranks in byte order, three at most.
      {"bob", {c("Rob", K::Person), c("Cob", K::Person), c("Bod", K::Person), c("Bab", K::Person)}, {"Bab", "Bod", "Cob"}},
      // The weight bonus lifts a word used more often past the byte order.
      {"bob", {c("Bab", K::Transcript, 1), c("Rob", K::Transcript, 4)}, {"Rob", "Bab"}},
      // Kinds: vocabulary over names over context over the transcript.
      {"bob", {c("Bab", K::Transcript, 3), c("Bod", K::Context), c("Cob", K::Person), c("Rob", K::Vocabulary, 0)}, {"Rob", "Cob", "Bod"}},
      {"   ", {c("Bob", K::Person)}, {}},
      {"zzz", {c("  ", K::Vocabulary), c("Anna", K::Person)}, {}},
  };
  for (const auto& k : cases) EXPECT_EQ(suggest(k.heard, k.candidates), k.options) << k.heard;
}

TEST(Suggest, CountingCapitalisedWords) {
  std::map<std::string, std::uint32_t> counts;
  count_capitalised("Planning with Acme, Monday: Bo and ÆRØ met ACME's Acme", 0, counts);
  count_capitalised("Acme again", 1, counts);
  EXPECT_EQ(counts, (std::map<std::string, std::uint32_t>{{"ACME's", 1}, {"Acme", 4}, {"Planning", 1}, {"ÆRØ", 1}}));
}

class Candidates : public brisel_core::database::row_test::RowFixture {
 protected:
  void SetUp() override {
    RowFixture::SetUp();
    add_meeting("meeting-1");
    add_meeting("meeting-2");
  }
  void speaker(std::string_view id, std::string_view name) {
    run("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES (?, ?, '2025-01-01T00:00:00+00:00', "
        "'2025-01-01T00:00:00+00:00')",
        {id, name});
  }
  void line(std::string_view id, std::string_view meeting, std::string_view text, brisel_core::database::Value uncertain) {
    run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, uncertain_word) VALUES (?, ?, ?, '00:00', ?)",
        {id, meeting, text, uncertain});
  }
  void consent(std::string_view participants) {
    run("INSERT INTO meeting_consent (meeting_id, announced_at, region, language, wording, created_at, participants) VALUES "
        "('meeting-1', 'x', 'x', 'en', 'x', 'x', ?)",
        {participants});
  }
  // "kind:text:weight" per candidate.
  V described() {
    V out;
    for (const auto& k : ok(gather_candidates(pool(), "meeting-1"))) {
      out.push_back(std::to_string(static_cast<int>(k.kind)) + ":" + k.text + ":" + std::to_string(k.weight));
    }
    return out;
  }
};

TEST_F(Candidates, EverySourceInOrder) {
  run("INSERT INTO dictionary (id, term, source, frequency, first_seen, last_seen) VALUES ('dict-1', 'New York', 'manual', 7, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), "
      "('dict-2', 'Odd', 'manual', -3, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  run("UPDATE speakers SET display_name = 'Me Myself' WHERE id = 'speaker-me'");
  speaker("s1", "Speaker 3");
  speaker("s2", "Speaker AB");
  speaker("s3", "Speaker Anna");
  consent(R"([{"name":"Zara","agreed":true},{"name":3},"Bob",{"agreed":false}])");
  run("INSERT INTO tags (name, created_at) VALUES ('Monday', 'x')");
  run("UPDATE meetings SET title = 'Acme Monday sync' WHERE id = 'meeting-1'");
  run("UPDATE meetings SET title = 'Acme review' WHERE id = 'meeting-2'");
  line("t1", "meeting-1", "Kristian said Monday at Acme", nullptr);
  line("t2", "meeting-1", "Kristian again", nullptr);
  line("t3", "meeting-2", "Other Meeting words", nullptr);
  run("INSERT INTO transcript_edits (meeting_id, line_id, text, created_at) VALUES ('meeting-1', 't1', 'Kristian said Monday at Acme', 'x')");

  V got = described();
  ASSERT_EQ(got.size(), 8u) << ::testing::PrintToString(got);
  // Placeholder voices, the user's own voice, malformed participants, stop words of titles and
  // lines, and another meeting's lines give nothing; a tag is never filtered.
  EXPECT_EQ(V(got.begin(), got.begin() + 6), (V{"0:New York:7", "0:Odd:0", "1:Speaker Anna:1", "1:Zara:1", "2:Monday:1", "2:Acme:2"}));
  // The meeting's words come in no promised order; a corrected line counts each word twice.
  std::sort(got.begin() + 6, got.end());
  EXPECT_EQ(V(got.begin() + 6, got.end()), (V{"3:Acme:3", "3:Kristian:4"}));
}

TEST_F(Candidates, OneLinesSuggestions) {
  line("t1", "meeting-1", "we met jon", "jon ");
  line("t2", "meeting-1", "nothing doubtful", nullptr);
  line("t3", "meeting-1", "blank", " \t");
  line("t4", "meeting-1", "no match", "qqqqq");
  speaker("s1", "John Smith");
  EXPECT_EQ(ok(for_line(pool(), "meeting-1", "t1")).to_json(), R"({"heard":"jon ","options":["John"]})");
  for (std::string_view id : {"t2", "t3", "t9"}) {
    EXPECT_EQ(ok(for_line(pool(), "meeting-1", id)).to_json(), R"({"heard":null,"options":[]})") << id;
  }
  EXPECT_EQ(ok(for_line(pool(), "meeting-2", "t1")).to_json(), R"({"heard":null,"options":[]})");
  EXPECT_EQ(ok(for_line(pool(), "meeting-1", "t4")).to_json(), R"({"heard":"qqqqq","options":[]})");
  pool().close();
  EXPECT_FALSE(for_line(pool(), "meeting-1", "t1"));
}

}  // namespace suggest_test
}  // namespace
