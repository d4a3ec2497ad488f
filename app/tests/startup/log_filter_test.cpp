/*
 * Runs a table of raw filter settings through effective_log_filter. A missing, blank or non-UTF-8
 * value expects the default; other text expects to come back untrimmed, with ",ort=warn" added
 * unless a directive already targets ort or a path under ort::.
 */
#include "startup/log_filter.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  // nullopt means unset, which is a separate case from an empty string.
  std::optional<std::string> raw;
  std::string expected;
};

TEST(EffectiveLogFilter, FollowsTheDirectiveRules) {
  const std::string kDefault = "info,ort=warn";
  const std::vector<Case> cases = {
      {"unset", std::nullopt, kDefault},
      {"empty", std::string(""), kDefault},
      {"spaces only", std::string("   \t "), kDefault},
      {"not UTF-8", std::string("debug,\xff\xfe"), kDefault},
      {"overlong UTF-8", std::string("\xc0\xafinfo"), kDefault},
      {"level alone", std::string("debug"), "debug,ort=warn"},
      {"target exactly", std::string("debug,ort=info"), "debug,ort=info"},
      {"bare target", std::string("ort"), "ort"},
      {"target below it", std::string("info,ort::session=trace"), "info,ort::session=trace"},
      {"spaces around the target", std::string("info, ort =debug"), "info, ort =debug"},
      {"kept untrimmed", std::string(" warn ,ort=error "), " warn ,ort=error "},
      {"same letters, no separator", std::string("orta=info"), "orta=info,ort=warn"},
      {"letters inside another name", std::string("sport=debug,my_ort::x=info"), "sport=debug,my_ort::x=info,ort=warn"},
      {"separator missing its second colon", std::string("ort:x=debug"), "ort:x=debug,ort=warn"},
      {"valid UTF-8 kept", std::string("app_lib=débug"), "app_lib=débug,ort=warn"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and c.name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(brisel::effective_log_filter(c.raw), c.expected) << c.name;
}

}  // namespace
