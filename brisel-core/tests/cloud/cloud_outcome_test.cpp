// The stored form of an outcome the service wrote: its Markdown, the item stamps and owners, and
// when a stored cloud outcome counts as just written.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/run_outcome.h"

namespace {
namespace cloud_outcome_test {

using namespace brisel_core::cloud::run;
using nlohmann::json;

TEST(CloudOutcome, MarkdownOfTheExampleByteForByte) {
  // The stamp 75 is 1 minute 15, written 01:15. 3725.9 loses its fraction, and 3725 is 1 hour, 2
  // minutes and 5 seconds, written 1:02:05.
  const json outcome = json::parse(R"({"summary":" Budget agreed. ","decisions":[{"text":"Ship in May","t":75}],
      "actions":[{"text":"Send notes","owner":"Ana","t":3725.9}],"other":1})");
  EXPECT_EQ(outcome_to_markdown(outcome),
            "## Summary\nBudget agreed.\n\n## Key Decisions\n- [01:15] Ship in May\n\n## Action Items\n- [1:02:05] Send notes \u2014 Owner: Ana\n");
  // The library's default object sorts its keys, so markdown comes before source in the dump.
  EXPECT_EQ(result_json(outcome).dump(), R"({"markdown":)" + json(outcome_to_markdown(outcome)).dump() + R"(,"source":"cloud"})");
  // The only action is blank and is skipped, and a section without items loses its heading too.
  // The summary heading stays even for a null outcome, as the next check shows.
  EXPECT_EQ(outcome_to_markdown(json::parse(R"({"summary":"Only this","decisions":[],"actions":[{"text":"  "}]})")), "## Summary\nOnly this\n");
  EXPECT_EQ(outcome_to_markdown(json()), "## Summary\n\n");
}

TEST(CloudOutcome, ItemStampsOwnersAndSkippedElements) {
  // Seconds are cut, not rounded: 3599.9 stays 59:59. The hour appears from 3600 on, a negative
  // time counts as 0, and a stamp that is no number is left out.
  const std::pair<json, std::string> stamps[] = {
      {3599.9, "- [59:59] x\n"}, {3600, "- [1:00:00] x\n"}, {-5, "- [00:00] x\n"}, {"75", "- x\n"}, {nullptr, "- x\n"}, {0, "- [00:00] x\n"},
  };
  for (const auto& [t, line] : stamps) {
    // The innermost object needs its extra braces to become a list of one; a value that is no list
    // gives no lines.
    EXPECT_EQ(items(json{{"actions", {{{"text", "x"}, {"t", t}}}}}, "actions", true), line) << t.dump();
  }
  const json outcome = json::parse(R"({"decisions":[{"text":" a ","owner":"Bo"},{"t":5},{"text":7},{"text":"b"}],
      "actions":[{"text":"c","owner":"  "},{"text":"d","owner":" Eva "},{"text":"e","owner":3}]})");
  // With false the owner is not written, so Bo is missing. Elements without a text string are
  // skipped.
  EXPECT_EQ(items(outcome, "decisions", false), "- a\n- b\n");
  EXPECT_EQ(items(outcome, "actions", true), "- c\n- d \u2014 Owner: Eva\n- e\n");
  EXPECT_EQ(items(json::parse(R"({"actions":{"text":"not a list"}})"), "actions", true), "");
}

TEST(CloudOutcome, FreshForLessThanThreeHundredWholeSeconds) {
  using namespace std::chrono;
  // Read once and passed in, so the ages at the limit are exact however slowly the test runs.
  const auto now = brisel_core::database::now_utc();
  const std::string cloud = R"({"markdown":"x","source":"cloud"})";
  struct Case {
    std::optional<std::string> result;
    nanoseconds age;
    bool fresh;
  };
  const Case cases[] = {
      {cloud, milliseconds(299'900), true},
      {cloud, seconds(300), false},
      {cloud, milliseconds(300'900), false},
      {cloud, -seconds(3600), true},  // stamped ahead of this clock
      {R"({"markdown":"x","source":"Cloud"})", seconds(1), false},
      {R"({"markdown":"x"})", seconds(1), false},
      {"not json", seconds(1), false},
      {std::nullopt, seconds(1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_outcome_is_fresh(c.result, now - c.age, now), c.fresh) << c.result.value_or("none") << " " << c.age.count();
}

}  // namespace cloud_outcome_test
}  // namespace
