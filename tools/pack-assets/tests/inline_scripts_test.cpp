/*
 * Feeds small HTML strings to the scanner and compares the whole returned list, so a missed,
 * extra, reordered or trimmed script fails. The hash function is then held to fixed outputs, to
 * its length and to its sensitivity to one byte.
 */
#include "inline_scripts.h"
#include "script_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pack_assets {
namespace {

// Copies each view into a string, since a vector of views can't be compared with the vector of
// strings a case expects.
std::vector<std::string> scripts_of(std::string_view html) {
  std::vector<std::string> out;
  for (std::string_view s : inline_scripts(html)) out.emplace_back(s);
  return out;
}

struct Case {
  const char* what;
  std::string_view html;
  std::vector<std::string> scripts;
};

TEST(InlineScripts, FindsExactlyTheScriptElementsWithContent) {
  const Case cases[] = {
      {"plain, bytes kept exactly", "<head><script>\n  a();\n</script></head>", {"\n  a();\n"}},
      {"external and empty scripts skipped, order kept",
       "<script src=\"/x.js\"></script><script>one()</script><script></script><script type=module>two()</script>",
       {"one()", "two()"}},
      {"whitespace is content", "<script> </script>", {" "}},
      {"tag names in any case", "<SCRIPT>x()</Script >", {"x()"}},
      {"'>' inside a quoted attribute", "<script data-x=\"a>b\" data-y='c>d'>y()</script>", {"y()"}},
      {"an end tag needs a name boundary", "<script>s = \"</scripty>\";</script>", {"s = \"</scripty>\";"}},
      {"not a script element", "<scripts>no</scripts><noscript-x>no</noscript-x>", {}},
      {"inside a comment", "<!-- <script>no()</script> --><script>yes()</script>", {"yes()"}},
      {"empty comment forms", "<!--><script>a()</script><!---><script>b()</script>", {"a()", "b()"}},
      {"inside raw-text elements",
       "<title><script>no()</script></title><style>a::after{content:'<script>'}</style>"
       "<textarea><script>no()</script></textarea><script>yes()</script>",
       {"yes()"}},
      {"unterminated script runs to the end", "<script>tail()", {"tail()"}},
      {"no markup", "just text < and >", {}},
  };
  // EXPECT, unlike ASSERT, carries on after a mismatch, so one run reports every failing case by
  // its `what`.
  for (const Case& c : cases) {
    EXPECT_EQ(scripts_of(c.html), c.scripts) << c.what;
  }
}

TEST(ScriptHash, IsTheCspSha256SourceOfTheExactText) {
  // Known answers: the policy example from the CSP documentation, and the empty text.
  EXPECT_EQ(script_hash_source("alert('Hello, world.');"), "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // 8 characters for the opening quote and "sha256-", 44 of base64 and 1 closing quote make 53.
  EXPECT_EQ(script_hash_source("a();").size(), 53u);
  // One trailing space gives another hash, which is why the scanner must return script text
  // untrimmed.
  EXPECT_NE(script_hash_source("a();"), script_hash_source("a(); "));
}

}  // namespace
}  // namespace pack_assets
