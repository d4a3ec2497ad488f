/*
 * Exercises page serving against a small table of files built in the test. A request path is
 * decoded and tried as a chain of candidate files that ends at the home page, and the answer
 * carries a body, a MIME type and, for HTML pages, a content security policy. Text bodies equal
 * their key, so the body alone tells which candidate won. Lookups meant to succeed go through one
 * helper that reports errors, while expected failures call the server directly. The captured log
 * shows the chain step by step.
 */
#include "shell/page_server.h"

#include "context/security_policy.h"
#include "log/log.h"
#include "log/scope.h"
#include "shell/asset_table.h"
#include "shell/brotli_fixture.h"

#include <gtest/gtest.h>

#include <mutex>

#include <map>
#include <sstream>

namespace app_lib::shell {
namespace {

using context::SecurityPolicy;
using test_assets::file;
using test_assets::raw;
using test_assets::text;

const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "png";
// The length is needed because the bytes begin with a zero: built from the pointer alone, the
// first part would be empty and the signature lost.
const std::string kIco = std::string("\x00\x00\x01\x00", 4) + "ico";

// Text files hold their own key, so a response shows which file answered.
AssetTable site() {
  std::vector<AssetTable::Entry> files;
  for (const char* key : {"/index.html", "/404.html", "/settings.html", "/settings/general.html",
                          "/settings/general.txt", "/dictation-hud.html", "/docs/index.html", "/file.svg",
                          "/assets/app.js", "/assets/app.css", "/data.json", "/caf\xC3\xA9.html",
                          "/\xEF\xBF\xBD.html", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.html", "/\xEF\xBF\xBDx.html",
                          "/\xF0\x9F\x98\x80.html", "/a b.html"}) {
    files.push_back(file(key, key));
  }
  // From here on the body differs from the key, because the MIME cases need bytes that carry a
  // signature, or that contradict the file's name.
  files.push_back(file("/fonts/a.woff2", "wOF2font"));
  files.push_back(file("/logo.png", kPng));
  files.push_back(file("/favicon.ico", kIco));
  files.push_back(file("/not-an-icon.ico", "plain"));
  files.push_back(file("/png-named.svg", kPng));
  files.push_back(file("/png-named.txt", kPng));
  // The first list goes into the policy of every HTML page, the second only into that of the page
  // it names. The policy test expects a page's own hashes ahead of the shared ones.
  return AssetTable(std::move(files), {"'sha256-f1'", "'sha256-f2'"},
                    {{"/index.html", {"'sha256-theme'", "'sha256-home'"}},
                     {"/settings.html", {"'sha256-theme'", "'sha256-settings'"}}});
}

// An error marks the test as failed but returns an empty page, so the loops over cases still go on
// to the remaining paths.
ServedPage serve(const AssetTable& table, std::string_view path) {
  auto response = serve_page(table, SecurityPolicy::configured(), path);
  EXPECT_TRUE(response) << path << ": " << response.error();
  return response ? *response : ServedPage{};
}

// A trailing slash, a query and a fragment are dropped before the lookup, and a missing leading
// slash makes no difference. "/docs" has neither an exact file nor "/docs.html", so it reaches
// "/docs/index.html". "/Settings" ends at the home page because case counts.
TEST(PageServer, PathsFindTheirFileThroughTheFallbacks) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings/general", "/settings/general.html"},
      {"/settings/general/", "/settings/general.html"},
      {"/settings/", "/settings.html"},
      {"/settings", "/settings.html"},
      {"dictation-hud", "/dictation-hud.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/settings/general.txt", "/settings/general.txt"},
      {"/404", "/404.html"},
      {"/404.html", "/404.html"},
      {"/no/such/page", "/index.html"},
      {"/Settings", "/index.html"},
      {"/index.html?tab=2#top", "/index.html"},
      {"/settings?x=/y", "/settings.html"},
      {"/caf%C3%A9", "/caf\xC3\xA9.html"},
      {"/caf%c3%a9.html", "/caf\xC3\xA9.html"},
      {"/a%20b", "/a b.html"},
      {"/%FF", "/\xEF\xBF\xBD.html"},
      {"/%C3", "/\xEF\xBF\xBD.html"},
      {"/%F0%9F%98%80", "/\xF0\x9F\x98\x80.html"},
      // Each maximal invalid subsequence becomes one replacement character: a surrogate's three bytes
      // are three, a sequence cut short is one.
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.html"},
      {"/%E2%82x", "/\xEF\xBF\xBDx.html"},
  };
  const AssetTable table = site();
  for (const auto& [path, key] : cases) {
    EXPECT_EQ(text(serve(table, path).body), key) << "path \"" << path << "\"";
  }
}

TEST(PageServer, MimeTypeBySvgNameThenSignatureThenExtension) {
  // The png-named pair separates the rules: both hold PNG bytes, yet the .svg name wins over the
  // signature, while the signature wins over .txt. The plain .ico file has no signature, so its
  // extension decides.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "text/html"},
      {"/settings/general.txt", "text/plain"},
      {"/file.svg", "image/svg+xml"},
      {"/png-named.svg", "image/svg+xml"},
      {"/png-named.txt", "image/png"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/logo.png", "image/png"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/not-an-icon.ico", "image/vnd.microsoft.icon"},
      {"/assets/app.js", "text/javascript"},
      {"/assets/app.css", "text/css"},
      {"/data.json", "text/html"},
  };
  const AssetTable table = site();
  for (const auto& [path, mime] : cases) {
    EXPECT_EQ(serve(table, path).mime_type, mime) << path;
  }
}

// Splits at semicolons, then at spaces: "default-src 'self'; style-src 'self' 'unsafe-inline'"
// gives two entries, with one and two sources. Sources keep their order, so comparisons against
// the result depend on it.
std::map<std::string, std::vector<std::string>> parse_policy(const std::string& header) {
  std::map<std::string, std::vector<std::string>> directives;
  std::stringstream all(header);
  for (std::string directive; std::getline(all, directive, ';');) {
    std::stringstream words(directive);
    std::string name;
    words >> name;
    auto& sources = directives[name];
    // Browsers ignore a repeated directive, so the sources of a second one would have no effect.
    EXPECT_TRUE(sources.empty()) << "directive twice: " << name;
    for (std::string source; words >> source;) sources.push_back(source);
  }
  return directives;
}

// The policy follows the file that answers, not the path asked for: "/no/such/page" gets the home
// page's hashes. The 404 page has no hashes of its own and carries just the shared ones.
TEST(PageServer, PagesCarryThePolicyWithTheirOwnScriptSource) {
  const AssetTable table = site();
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"/", {"'self'", "'sha256-theme'", "'sha256-home'", "'sha256-f1'", "'sha256-f2'"}},
      {"/no/such/page", {"'self'", "'sha256-theme'", "'sha256-home'", "'sha256-f1'", "'sha256-f2'"}},
      {"/settings/", {"'self'", "'sha256-theme'", "'sha256-settings'", "'sha256-f1'", "'sha256-f2'"}},
      {"/404", {"'self'", "'sha256-f1'", "'sha256-f2'"}},
  };
  for (const auto& [path, script_src] : cases) {
    auto response = serve(table, path);
    ASSERT_TRUE(response.content_security_policy) << path;
    auto policy = parse_policy(*response.content_security_policy);
    // Must come before the lookups below, since operator[] adds an entry for a missing name and
    // would change the count. It also notices a directive added or dropped that is not compared by
    // value here.
    EXPECT_EQ(policy.size(), 6u) << path;
    EXPECT_EQ(policy["script-src"], script_src) << path;
    EXPECT_EQ(policy["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'"})) << path;
    EXPECT_EQ(policy["default-src"], (std::vector<std::string>{"'self'"})) << path;
  }
}

TEST(PageServer, OnlyHtmlPagesCarryThePolicy) {
  const AssetTable table = site();
  // The .json file is served as text/html and still gets no policy, so the MIME type alone does
  // not decide.
  for (const char* path : {"/settings/general.txt", "/assets/app.js", "/file.svg", "/logo.png", "/data.json"}) {
    EXPECT_FALSE(serve(table, path).content_security_policy) << path;
  }
}

TEST(PageServer, ACorruptStreamFallsThroughToTheNextCandidate) {
  // "/settings" passes over its undecodable .html file and takes the nested index. "/broken" has
  // no nested index either, so it goes on to the home page.
  AssetTable table({raw("/settings.html", {1, 2, 3}), file("/settings/index.html", "nested"),
                    raw("/broken.html", {9, 9}), file("/index.html", "home")},
                   {}, {});
  EXPECT_EQ(text(serve(table, "/settings").body), "nested");
  EXPECT_EQ(text(serve(table, "/broken").body), "home");
}

TEST(PageServer, FailsOnlyWhenTheHomePageIsMissingToo) {
  const std::pair<AssetTable, const char*> cases[] = {
      {AssetTable({file("/404.html", "x")}, {}, {}), "/settings/general"},
      {AssetTable({raw("/index.html", {0xff, 0xff})}, {}, {}), "/"},
  };
  // The error names the path asked for, without its leading slash, and not the last candidate
  // tried. For "/" that is index.html itself.
  EXPECT_EQ(serve_page(cases[0].first, SecurityPolicy::configured(), cases[0].second).error(),
            "asset not found: settings/general");
  EXPECT_EQ(serve_page(cases[1].first, SecurityPolicy::configured(), cases[1].second).error(),
            "asset not found: index.html");
}

// Everything logged while the fixture is alive, one "LEVEL message" line each.
class CapturedLog {
 public:
  // The server logs from its own threads.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Mutable so that the const reader can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  // Last, so that it ends first: no line reaches the sink once the lines are gone.
  brisel_core::log::Scope scope_{"app_lib::shell=debug",
                                 [this](brisel_core::log::Level level, std::string_view, std::string_view message) {
                                   std::lock_guard lock(mutex_);
                                   lines_.push_back(std::string(brisel_core::log::level_name(level)) + " " +
                                                    std::string(message));
                                 }};
};

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(PageServer, LogsEachFallbackAtDebugAndTheFailureAtError) {
  {
    CapturedLog log;
    serve(site(), "dictation-hud");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("DEBUG ")) << lines[0];
    EXPECT_TRUE(contains(lines[0], "dictation-hud not found") && contains(lines[0], "dictation-hud.html")) << lines[0];
  }
  {
    CapturedLog log;
    (void)serve_page(AssetTable({}, {}, {}), SecurityPolicy::configured(), "/x");
    auto lines = log.lines();
    // With an empty table the candidates are x, x.html, x/index.html and index.html: three steps
    // to a next candidate log at debug, and the last miss logs the error.
    ASSERT_EQ(lines.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(lines[i].starts_with("DEBUG ")) << lines[i];
    EXPECT_TRUE(contains(lines[2], "x/index.html") && contains(lines[2], "trying index.html")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with("ERROR ") && contains(lines[3], "asset not found: x")) << lines[3];
  }
}

}  // namespace
}  // namespace app_lib::shell
