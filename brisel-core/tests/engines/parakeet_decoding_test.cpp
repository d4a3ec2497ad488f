// The arithmetic of Parakeet decoding that the graph tests cannot reach one case at a time: the
// space clean-up's Unicode word boundaries and the edges of the token probability.

#include "engines/parakeet/decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {
namespace parakeet_decoding_test {

using namespace brisel_core::engines::parakeet::model;

TEST(ParakeetDecoding, SpacesAreCleanedAtUnicodeWordBoundaries) {
  const std::pair<const char*, const char*> cases[] = {
      {" hello, world", "hello, world"},
      {"  hello", " hello"},            // only the very first white space goes
      {"a   b", "a b"},                 // a run before a word shrinks to one space
      {"a , b .", "a, b."},             // none before punctuation
      {"end  ", "end"},                 // none at the end
      {"a\tb", "a b"},                  // white space before a word becomes a plain space
      {"zu  \xC3\xBC" "ber", "zu \xC3\xBC" "ber"},  // "zu über": ü starts a word
      {"\xE3\x80\x80\xE6\x97\xA5", "\xE6\x97\xA5"},  // an ideographic space first
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_decoded_spaces(in), out) << '"' << in << '"';
}

TEST(ParakeetDecoding, TokenProbabilityEdges) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(token_probability(std::vector<float>{1000.0f, 0.0f, 0.0f}, 0), 1.0f);
  EXPECT_NEAR(token_probability(std::vector<float>{0.0f, 0.0f}, 1), 0.5f, 1e-6f);
  EXPECT_EQ(token_probability(std::vector<float>{inf, 0.0f}, 0), 0.0f);   // the largest is infinite
  EXPECT_EQ(token_probability(std::vector<float>{-inf, 0.0f}, 0), 0.0f);  // the token's own is infinite
  EXPECT_EQ(token_probability(std::vector<float>{-inf, -inf}, 1), 0.0f);
  EXPECT_EQ(token_probability(std::vector<float>{1.0f, std::nanf(""), 0.0f}, 0), 0.0f);
}

}  // namespace parakeet_decoding_test
}  // namespace
