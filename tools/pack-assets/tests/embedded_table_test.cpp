// Checks the table compiled into the program against the pages it was built from: every inline script
// of every page and every script file must be allowed by the hashes recorded for it, or the web view
// refuses to run it.

#include "script_hash.h"
#include "shell/asset_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using app_lib::shell::AssetTable;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A deliberately simple reading of the built pages, independent of the packer's scanner: the page
// build writes lower-case tags and no scripts inside comments.
std::vector<std::string> non_empty_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  for (std::size_t p = html.find("<script"); p != std::string::npos; p = html.find("<script", p + 1)) {
    std::size_t open_end = html.find('>', p);
    std::size_t close = html.find("</script>", open_end);
    if (open_end == std::string::npos || close == std::string::npos) break;
    if (close > open_end + 1) scripts.push_back(html.substr(open_end + 1, close - open_end - 1));
    p = close;
  }
  return scripts;
}

std::vector<std::string> keys_ending(std::string_view suffix) {
  std::vector<std::string> keys;
  for (auto& key : AssetTable::embedded().keys()) {
    if (ends_with(key, suffix)) keys.push_back(key);
  }
  return keys;
}

TEST(EmbeddedTable, HoldsTheFixedPagesAndTheirFiles) {
  const AssetTable& table = AssetTable::embedded();
  // One page holds every route: the router inside it draws the page of the address, or not-found.
  auto page = table.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(text_of(*page).find("id=\"root\""), std::string::npos);
  // Every file decompresses; one that did not would silently fall back to the home page.
  for (const auto& key : table.keys()) EXPECT_TRUE(table.get(key)) << key;
  EXPECT_FALSE(keys_ending(".js").empty());
  EXPECT_FALSE(keys_ending(".css").empty());
}

TEST(EmbeddedTable, EveryPageRecordsItsInlineScriptsInOrderAndStartsWithTheThemeScript) {
  const AssetTable& table = AssetTable::embedded();
  const std::size_t file_hash_count = keys_ending(".js").size();
  for (const auto& page : keys_ending(".html")) {
    std::vector<std::string> scripts = non_empty_scripts(text_of(*table.get(page)));
    ASSERT_FALSE(scripts.empty()) << page;
    EXPECT_NE(scripts.front().find("brisel.theme"), std::string::npos) << page << ": theme script not first";

    std::vector<std::string> expected;
    for (const auto& s : scripts) expected.push_back(pack_assets::script_hash_source(s));
    std::vector<std::string> recorded = table.scriptHashesFor(page);
    ASSERT_EQ(recorded.size(), expected.size() + file_hash_count) << page;
    recorded.resize(expected.size());
    EXPECT_EQ(recorded, expected) << page;
  }
}

TEST(EmbeddedTable, EveryScriptFileIsAllowed) {
  const AssetTable& table = AssetTable::embedded();
  // A key that is not a page gets the file hashes alone.
  std::vector<std::string> file_hashes = table.scriptHashesFor("/no-such-page.html");
  std::vector<std::string> js = keys_ending(".js");
  EXPECT_EQ(file_hashes.size(), js.size());
  for (const auto& key : js) {
    std::string hash = pack_assets::script_hash_source(text_of(*table.get(key)));
    EXPECT_EQ(std::count(file_hashes.begin(), file_hashes.end(), hash), 1) << key;
  }
}

}  // namespace
