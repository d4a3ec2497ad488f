// The pure rules of recording consent: which texts are regions, which locales name a country,
// the rule table, and the announce switch as stored.
#include <gtest/gtest.h>

#include "settings/consent.h"

namespace {
namespace consent_test {

using namespace brisel_core::settings::consent;

// Trimming covers Unicode blanks such as the em space in front of "us", and the result is in upper
// case. Anything other than two ASCII letters gives nullopt and is not cut to fit: DEU does not
// become DE.
TEST(ConsentRules, RegionsAreTwoAsciiLettersAfterTrimming) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" de ", "DE"}, {"dk", "DK"}, {"Fr", "FR"}, {"\u2003us\t", "US"},
      {"DEU", std::nullopt}, {"D", std::nullopt}, {"", std::nullopt}, {"1A", std::nullopt},
      // One non-ASCII letter is two bytes long and still no region.
      {"\u00d6", std::nullopt}, {"d e", std::nullopt}, {"   ", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(normalize_region(text), want) << "'" << text << "'";
}

// The encoding after the dot and the modifier after the @ are ignored, and the last part must then
// be a two-letter country. In zh-Hant-TW that is TW, while zh-Hant ends in a script of four
// letters and names no country.
TEST(ConsentRules, TheCountryOfALocale) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"da_DK.UTF-8", "DK"}, {"de-DE", "DE"}, {"zh-Hant-TW", "TW"}, {"sr_RS@latin", "RS"}, {"fr_fr", "FR"},
      {"en", std::nullopt}, {"C", std::nullopt}, {"POSIX", std::nullopt}, {"C.UTF-8", std::nullopt},
      {"", std::nullopt}, {"zh-Hant", std::nullopt}, {"en_.UTF-8", std::nullopt},
  };
  for (const auto& [locale, want] : cases) EXPECT_EQ(region_from_locale(locale), want) << locale;
}

TEST(ConsentRules, OnlyGermanyIsStrictAndOtherRegionsKeepTheirCode) {
  struct Case {
    std::string region;
    std::string language;
    bool strict;
  };
  // The text is normalized first, so " de " is strict too. An empty or malformed region falls back
  // to English and is not strict.
  for (const auto& c : std::vector<Case>{{"DK", "da", false}, {" de ", "de", true}, {"fr", "fr", false}, {"US", "en", false}, {"", "en", false}, {"DEU", "en", false}}) {
    const auto rule = rule_for(c.region);
    EXPECT_EQ(rule.language, c.language) << c.region;
    EXPECT_EQ(rule.strict, c.strict) << c.region;
  }
  // make fills in the language and strictness from the region's rule and keeps the source it is
  // given.
  const auto us = ConsentSettings::make("US", "user");
  EXPECT_EQ(us.region, "US");
  EXPECT_EQ(us.language, "en");
  EXPECT_FALSE(us.strict);
  EXPECT_EQ(us.source, "user");
}

// Blanks around the stored text are ignored but case is not, so "OFF" and "False" leave the
// announcement on. So does a missing or unknown value: the switch goes off only when the stored
// text says so exactly.
TEST(ConsentRules, OnlyThreeExactTextsSwitchTheAnnouncementOff) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"false", false}, {" 0 ", false}, {"off", false}, {"\tfalse\n", false},
      {"False", true}, {"no", true}, {"OFF", true}, {"", true}, {"true", true},
  };
  for (const auto& [stored, want] : cases) EXPECT_EQ(parse_announce(stored), want) << stored.value_or("(absent)");
}

}  // namespace consent_test
}  // namespace
