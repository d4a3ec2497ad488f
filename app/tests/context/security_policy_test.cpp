/*
 * Checks the content security policy both as a map from directive name to source list and as the
 * header text made from it. The configured map holds no script-src, because header_for adds that
 * directive together with the hashes it is given. The completion works on the rendered result
 * only, so one policy can serve several calls with different hashes.
 */
#include "context/security_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app_lib::context {
namespace {

TEST(SecurityPolicy, ConfiguredHasTheFiveDirectivesAndNoScriptSource) {
  const SecurityPolicy policy = SecurityPolicy::configured();
  const auto& d = policy.directives();
  EXPECT_EQ(d.size(), 5u);
  EXPECT_FALSE(d.contains("script-src"));
  EXPECT_EQ(d.at("default-src"), "'self'");
  EXPECT_EQ(d.at("connect-src"),
            "'self' ipc: http://ipc.localhost http://localhost:11434 http://localhost:5167 http://localhost:8178 "
            "https://ollama.com");
  EXPECT_EQ(d.at("img-src"), "'self' asset: https://asset.localhost data:");
  EXPECT_EQ(d.at("media-src"), "'self' asset: http://asset.localhost https://asset.localhost");
  EXPECT_EQ(d.at("style-src"), "'self' 'unsafe-inline'");
}

TEST(SecurityPolicy, RendersNameAndSourcesJoinedBySemicolons) {
  EXPECT_EQ(SecurityPolicy::render({{"a-src", "'self' x:"}, {"b-src", "y:"}}), "a-src 'self' x:; b-src y:");
  EXPECT_EQ(SecurityPolicy::render({}), "");
}

TEST(SecurityPolicy, CompletesScriptSourceWithSelfAndEachHashOnce) {
  const std::vector<std::string> hashes{"'h1'", "'h2'", "'h1'"};
  // In the third case 'h2' and 'self' are already listed, so only 'h1' is appended, and the double
  // space shrinks to one.
  const std::pair<SecurityPolicy::Directives, std::string> cases[] = {
      {{{"default-src", "'self'"}}, "default-src 'self'; script-src 'self' 'h1' 'h2'"},
      {{{"script-src", "https://cdn.test"}}, "script-src https://cdn.test 'self' 'h1' 'h2'"},
      {{{"script-src", "'h2'  'self'"}}, "script-src 'h2' 'self' 'h1'"},
  };
  for (const auto& [directives, header] : cases) {
    EXPECT_EQ(SecurityPolicy(directives).header_for(hashes), header);
  }
}

TEST(SecurityPolicy, CompletionLeavesTheConfiguredPolicyAsItWas) {
  SecurityPolicy policy = SecurityPolicy::configured();
  // The returned header is dropped here; only the effect on the policy matters.
  policy.header_for(std::vector<std::string>{"'h'"});
  EXPECT_FALSE(policy.directives().contains("script-src"));
}

}  // namespace
}  // namespace app_lib::context
