// Reducing a receiver's error body to the one line the destination pages show.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "settings/response_detail.h"

namespace {
namespace response_detail_test {

using namespace brisel_core::settings::response_detail;

TEST(OneLine, CollapsesWhiteSpaceAndCutsPast160Characters) {
  const std::string a160(160, 'a');
  // 159 two-byte letters, a space, one more letter: 161 characters; the cut drops the space.
  std::string accented;
  for (int i = 0; i < 159; ++i) accented += "\u00e9";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  one\t\n two \u2003three  ", "one two three"},
      {"", ""},
      {a160, a160},
      {a160 + "b", a160 + "\u2026"},
      {accented + " x", accented + "\u2026"},
      {accented + "\u00e9", accented + "\u00e9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(one_line(in), want) << in;
}

TEST(ErrorDetail, PicksTheMessageOfAJsonBodyOrTheBodyItself) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"<html><body>Internal Server Error</body></html>", std::nullopt},
      {"  <?xml version=\"1.0\"?><e/>", std::nullopt},
      {"bad   request\n\nsecret   missing", "bad request secret missing"},
      {R"({"error":{"message":" Bad signature ","suggestion":" Check the secret. "}})", "Bad signature Check the secret."},
      {R"({"error":{"message":"Bad signature","suggestion":"  "}})", "Bad signature"},
      {R"({"error":{"message":"Bad signature","suggestion":7}})", "Bad signature"},
      {R"({"error":"nope\n  really"})", "nope really"},
      {R"({"message":"Top level","detail":"unused"})", "Top level"},
      {R"({"detail":"Only detail"})", "Only detail"},
      // An error object without a message falls back to the top level.
      {R"({"error":{"code":3},"message":"From the top"})", "From the top"},
      // A message that is not text does not fall back: the whole body is shown.
      {R"({"error":{"message":42},"message":"ignored"})", R"({"error":{"message":42},"message":"ignored"})"},
      {R"({"error":{"message":"  "},"message":"ignored"})", R"({"error":{"message":" "},"message":"ignored"})"},
      {R"({"status":"down"})", R"({"status":"down"})"},
      {R"(["a", "b"])", R"(["a", "b"])"},
      {"{\"error\":\"\u00e6\u00f8\u00e5 fejl\"}", "\u00e6\u00f8\u00e5 fejl"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(error_detail(body), want) << body;
}

TEST(ErrorDetail, ALongMessageIsCutToOneLine) {
  const std::string words = std::string(100, 'w') + "   " + std::string(100, 'v');
  const auto detail = error_detail("{\"message\":\"" + words + "\"}");
  ASSERT_TRUE(detail);
  EXPECT_EQ(*detail, std::string(100, 'w') + " " + std::string(59, 'v') + "\u2026");
}

}  // namespace response_detail_test
}  // namespace
