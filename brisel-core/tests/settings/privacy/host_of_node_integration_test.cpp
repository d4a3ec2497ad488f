// host_of against Node's built-in WHATWG URL parser (Node is part of the page tool chain), over a
// generated corpus of special-scheme URLs and bare addresses: IPv4 number forms, IPv6, IDNA, ports,
// user info, percent escapes, stray tabs and line breaks. Any disagreement fails.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "settings/privacy/record.h"
#include "support/scratch_dir.h"
#include "text/unicode.h"

namespace {

using brisel_core::settings::privacy::record::host_of;
namespace fs = std::filesystem;

// Node's answer for each prepared URL: the hostname, or null when it throws or has none.
constexpr std::string_view kNodeScript = R"js(
const fs = require('fs');
const urls = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const hosts = urls.map((u) => {
  try {
    const h = new URL(u).hostname;
    return h === '' ? null : h;
  } catch {
    return null;
  }
});
fs.writeFileSync(process.argv[3], JSON.stringify(hosts));
)js";

const std::vector<std::string> kSchemes = {"http://", "https://", "ws://", "wss://", "ftp://", "file://", "HTTP://", "hTTpS:",
                                           "http:\\\\", "http:///", "wss:/", "", "", ""};
const std::vector<std::string> kUserInfo = {"", "", "", "user@", "user:pass@", "u%40x:p@", "a@b@", "@", ":@", "us er@"};
const std::vector<std::string> kHosts = {
    // names
    "example.com", "EXAMPLE.com", "Example.COM.", "a.b.c", "localhost", "LocalHost", "sub.localhost", "a_b.com", "a-b.com",
    "-ab.com", "ab-.com", "a..b", ".a", "a.", "x.1", "1.x", "1.2.3.4x", "a b.com", "a<b.com", "a^b", "a|b", "a*b.com",
    // percent escapes
    "ex%61mple.com", "%65XAMPLE.com", "ex%2Eample.com", "%zz.com", "%00a.com", "a%20b.com", "a%2Fb", "%C3%BC.de", "%FC.de",
    "%31%32%37.0.0.1", "%", "a%2",
    // IDNA
    "xn--bcher-kva.de", "b\u00FCcher.de", "B\u00DCCHER.DE", "fa\u00DF.de", "\uFF25\uFF38\uFF21\uFF2D\uFF30\uFF2C\uFF25\uFF0E\uFF43\uFF4F\uFF4D",
    "\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444", "\u03B5\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC.gr",
    "\u4F8B\u3048\u3002\u30C6\u30B9\u30C8", "a\u200Db.com", "\U0001F4A9.la", "xn--ls8h.la", "caf\u00E9.fr", "CAF\u00C9.FR",
    "\u0130stanbul.tr", "\u00AD.com", "a\u00ADb.com",
    // IPv4 number forms
    "127.0.0.1", "127.1", "127.0.1", "2130706433", "0x7f000001", "0X7F.0.0.1", "017700000001", "0177.0.0.1", "127.0.0.1.",
    "127.0.0.1..", "1.2.3.4.5", "256.1.1.1", "1.256.1.1", "1.1.1.256", "1.1.65535", "1.1.65536", "1.16777215", "4294967295",
    "4294967296", "0x100000000", "09.1.1.1", "08", "0x", "0x.0x.0", "1.2.3.09", "1.2.3.0x", "0xg.1.1.1", "0..1",
    "999999999999999999999", "0", "00000000000000000000001", "0x000000000000000000000ff", "192.168.1.5", "0.0.0.0",
    // IPv6
    "[::1]", "[::]", "[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8:9]", "[::ffff:127.0.0.1]", "[::ffff:127.0.0.256]", "[::127.0.0.1]",
    "[1::]", "[1::2::3]", "[:1]", "[1:]", "[FEDC:BA98:7654:3210:FEDC:BA98:7654:3210]", "[0:0:0:0:0:0:0:1]", "[1:0:0:2:0:0:0:3]",
    "[1:0:0:0:2:0:0:3]", "[1:0:2:0:3:0:4:0]", "[fe80::1%25eth0]", "[::1", "::1]", "[12345::]", "[1:2:3:4:5:6:1.2.3.4]",
    "[1:2:3:4:5:6:7:1.2.3.4]", "[::1.2.3]", "[::01.2.3.4]", "[0:0::0:0:1]", "[::0001]", "[a::b]x", "::1",
    // empty
    ""};
const std::vector<std::string> kPorts = {"", "", "", ":", ":80", ":0", ":65535", ":65536", ":8a", ":0080", ":99999999999999999999", ":-1"};
const std::vector<std::string> kTails = {"", "", "/", "/path?q=1#f", "?x", "#y", "\\back", "/a b", "/x://y"};

// A few fixed cases: other schemes (an opaque host, kept as written), and stray white space.
const std::vector<std::string> kFixed = {
    "foo://EXAMPLE.com:1/x", "foo://ex%41mple/", "foo://a b/", "foo://[::1]/", "foo://b\u00FCcher/", "foo:///x", "foo://",
    "git+ssh://git@Host.com:22/r", "foo://user@/x", "foo://:80/", "foo:bar://x", "1http://x", "localhost:11434/x://y",
    " \t http://Example.com \n", "http://exa\tmple.com", "http://ex\nam\rple.com", "http://\u00A0example.com"};

std::string pick(std::mt19937& random, const std::vector<std::string>& list) {
  return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)];
}

std::vector<std::string> corpus() {
  std::vector<std::string> urls = kFixed;
  for (const auto& host : kHosts) {
    urls.push_back("http://" + host + "/");
    urls.push_back(host + ":8080");
    urls.push_back("file://" + host + "/x");
  }
  std::mt19937 random(20261016);
  for (int i = 0; i < 4'000; ++i) {
    std::string url = pick(random, kSchemes) + pick(random, kUserInfo) + pick(random, kHosts) + pick(random, kPorts) + pick(random, kTails);
    // Now and then a tab or a line break inside, which the parser drops.
    if (i % 17 == 0 && url.size() > 2) {
      std::size_t at = url.size() / 2;
      while (at > 0 && (static_cast<unsigned char>(url[at]) & 0xC0) == 0x80) --at;
      url.insert(at, i % 2 ? "\t" : "\n");
    }
    urls.push_back(std::move(url));
  }
  return urls;
}

// The URL as host_of hands it to the parser: trimmed, "http://" put in front unless it holds "://".
std::string prepared(const std::string& raw) {
  const std::string trimmed(brisel_core::text::trim_unicode_space(raw));
  return trimmed.find("://") != std::string::npos ? trimmed : "http://" + trimmed;
}

TEST(HostOfAgainstNode, EveryUrlOfTheCorpusGivesNodesHost) {
  ASSERT_EQ(std::system("node --version > /dev/null 2>&1"), 0) << "node is not on PATH";
  brisel_core::test_support::ScratchDir dir;
  const std::vector<std::string> urls = corpus();
  std::vector<std::string> inputs;
  for (const auto& url : urls) inputs.push_back(prepared(url));
  const fs::path script = dir.path() / "hosts.js", in = dir.path() / "in.json", out = dir.path() / "out.json";
  std::ofstream(script) << kNodeScript;
  std::ofstream(in) << nlohmann::json(inputs).dump();
  const std::string command = "node " + script.string() + " " + in.string() + " " + out.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  const auto hosts = nlohmann::json::parse(text.str());
  ASSERT_EQ(hosts.size(), urls.size());

  std::size_t disagreements = 0, with_host = 0;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::optional<std::string> node = hosts[i].is_null() ? std::nullopt : std::optional(hosts[i].get<std::string>());
    const auto ours = host_of(urls[i]);
    with_host += node.has_value();
    if (ours != node && ++disagreements <= 40) {
      ADD_FAILURE() << nlohmann::json(urls[i]).dump() << ": ours " << ours.value_or("<none>") << ", Node " << node.value_or("<none>");
    }
  }
  EXPECT_EQ(disagreements, 0u) << "of " << urls.size();
  // The corpus is worth something only when both outcomes are common in it.
  EXPECT_GT(with_host, urls.size() / 4);
  EXPECT_LT(with_host, urls.size() * 3 / 4);
}

}  // namespace
