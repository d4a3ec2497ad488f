// Lower-casing and the character classes that text matching shares.
#include "text/unicode.h"

#include <gtest/gtest.h>

namespace brisel_core::text {
namespace {

TEST(UnicodeLower, MapsWholeStringsTheSameInEveryLocale) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Hello WORLD", "hello world"},
      {"ÆØÅ Straße ẞ", "æøå straße ß"},
      {"İstanbul", "i\u0307stanbul"},  // one character becomes two: the dot stays as a combining mark
      {"ΟΔΟΣ ΣΑΣ", "οδος σας"},        // a capital sigma ending a word becomes the final form
      {"ǅ Ⅻ", "ǆ ⅻ"},
      {"bad \xFF byte", "bad \uFFFD byte"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower(in), out) << in;
}

// Only A-Z change: every other byte, those of UTF-8 sequences included, stays as it is.
TEST(AsciiLower, FoldsOnlyAsciiCapitals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"HTTPS", "https"},   {"Mp3.WAV", "mp3.wav"}, {"@[`{", "@[`{"},  // the bytes either side of A-Z and a-z
      {"ÄÖÜ İ", "ÄÖÜ İ"},   {"ÿÀ", "ÿÀ"}, {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(ascii_lower(in), out) << in;
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(ascii_lower(in[i]), out[i]) << in;
  }
  EXPECT_TRUE(equals_ignoring_ascii_case("Pending", "pENDING"));
  EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
  EXPECT_FALSE(equals_ignoring_ascii_case("pending", "pendin"));
  EXPECT_FALSE(equals_ignoring_ascii_case("Ä", "ä"));
  EXPECT_FALSE(equals_ignoring_ascii_case("[", "{"));  // 0x5B and 0x7B differ by the case bit but are no letters
}

// One U+FFFD for each maximal invalid subsequence: a cut-off sequence is one stretch, and a byte
// that cannot go on a sequence (an overlong, surrogate or too-high second byte) starts a new one.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequenceOnce) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain ÆØÅ 😀", "plain ÆØÅ 😀"},
      {"a\xF0\x9F\x98" "b", "a\uFFFDb"},          // a four-byte sequence cut after three
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},    // overlong: E0 allows A0-BF next
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},    // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xC0\xAF\xFF", "\uFFFD\uFFFD\uFFFD"},    // bytes that lead nothing
      {"\xE2\x82", "\uFFFD"},                     // cut at the end of the text
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

TEST(UnicodeClasses, FollowTheUnicodeProperties) {
  struct Case {
    char32_t c;
    bool alphabetic, numeric, uppercase;
  };
  const Case cases[] = {
      {U'a', true, false, false},   {U'Ø', true, false, true},     {U'ß', true, false, false},
      {U'日', true, false, false},  {U'7', false, true, false},    {U'٣', false, true, false},  // Arabic-Indic three (Nd)
      {U'Ⅻ', true, true, true},    {U'½', false, true, false},    {U'Ⓐ', true, false, true},   // Nl; No; a circled capital
      {U'_', false, false, false},  {U' ', false, false, false},   {U'😀', false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << std::hex << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(is_numeric(c.c), c.numeric) << std::hex << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(is_uppercase(c.c), c.uppercase) << std::hex << static_cast<std::uint32_t>(c.c);
  }
}

}  // namespace
}  // namespace brisel_core::text
