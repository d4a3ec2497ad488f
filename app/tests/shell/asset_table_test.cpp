/*
 * Checks a table that keeps files as brotli streams and decompresses one each time it is asked
 * for. The fixture helpers build entries either from plain text, which they compress, or from raw
 * stream bytes, which lets a test plant damaged data. The tests cover exact key lookup, streams of
 * very different ratios, bad streams, the script hashes joined for a page, and the table's
 * independence after a copy or move.
 */
#include "shell/asset_table.h"

#include "shell/brotli_fixture.h"

#include <gtest/gtest.h>

#include <random>

namespace app_lib::shell {
namespace {

using test_assets::brotli;
using test_assets::file;
using test_assets::raw;
using test_assets::text;

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(AssetTable, ReturnsThePlainBytesOfExactlyTheKey) {
  AssetTable table({file("/index.html", "<p>home</p>"), file("/empty.txt", "")}, {}, {});
  EXPECT_EQ(text(*table.get("/index.html")), "<p>home</p>");
  // An empty file is a hit with no bytes, distinct from the empty optional of a miss.
  auto empty = table.get("/empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  for (const char* miss : {"index.html", "/Index.html", "/index.html/", "/index", ""}) {
    EXPECT_FALSE(table.get(miss)) << miss;
  }
}

TEST(AssetTable, DecompressesFilesLargerThanItsBuffersEitherWay) {
  // Incompressible: the stream itself spans many input buffers. Repetitive: the output outgrows the
  // buffer first sized to the small stream many times over.
  const std::string noise = random_bytes(50'000);
  const std::string repeated(1'000'000, 'a');
  AssetTable table({file("/noise.bin", noise), file("/repeated.txt", repeated)}, {}, {});
  EXPECT_EQ(text(*table.get("/noise.bin")), noise);
  EXPECT_EQ(text(*table.get("/repeated.txt")), repeated);
}

// Overwrites one result and asks again: the second answer must still be "abc", so results share no
// storage with each other or the table.
TEST(AssetTable, EveryCallGivesAFreshBuffer) {
  AssetTable table({file("/a.txt", "abc")}, {}, {});
  auto first = table.get("/a.txt");
  (*first)[0] = 'X';
  EXPECT_EQ(text(*table.get("/a.txt")), "abc");
}

TEST(AssetTable, AStreamThatDoesNotDecompressIsAMiss) {
  // The random half does not compress, so the stream is well over 100 bytes long and the cut below
  // removes real data.
  auto whole = brotli(std::string(10'000, 'x') + random_bytes(10'000));
  auto truncated = std::vector<std::uint8_t>(whole.begin(), whole.end() - 100);
  auto trailing = whole;
  // One byte after a complete stream is enough to make the entry a miss.
  trailing.push_back(0);
  AssetTable table({raw("/garbage", {0xff, 0xff, 0xff, 0xff, 0x00, 0x13}), raw("/truncated", truncated),
                    raw("/trailing", trailing), raw("/empty-stream", {}), raw("/whole", whole)},
                   {}, {});
  for (const char* bad : {"/garbage", "/truncated", "/trailing", "/empty-stream"}) {
    EXPECT_FALSE(table.get(bad)) << bad;
  }
  // The undamaged stream shows that its bad neighbours cost only themselves.
  EXPECT_TRUE(table.get("/whole"));
}

TEST(AssetTable, ScriptHashesArePageHashesThenAllFileHashes) {
  // "/404.html" has hashes but no file, and "/assets/app.js" has neither: hashes are looked up
  // apart from the files, and a path with no entry gets just the shared ones.
  AssetTable table({file("/index.html", "x")}, {"'f1'", "'f2'"},
                   {{"/index.html", {"'theme'", "'home'"}}, {"/404.html", {"'theme'"}}});
  EXPECT_EQ(table.scriptHashesFor("/index.html"), (std::vector<std::string>{"'theme'", "'home'", "'f1'", "'f2'"}));
  EXPECT_EQ(table.scriptHashesFor("/404.html"), (std::vector<std::string>{"'theme'", "'f1'", "'f2'"}));
  EXPECT_EQ(table.scriptHashesFor("/assets/app.js"), (std::vector<std::string>{"'f1'", "'f2'"}));
}

TEST(AssetTable, CopiesAndMovesOutliveTheOriginal) {
  std::optional<AssetTable> original(AssetTable({file("/b.txt", "bee"), file("/a.txt", "ay")}, {}, {}));
  AssetTable copy = *original;
  AssetTable moved = std::move(*original);
  // Destroys the source before either table is read, so a view still pointing into it would be
  // caught here.
  original.reset();
  EXPECT_EQ(text(*copy.get("/a.txt")), "ay");
  EXPECT_EQ(text(*moved.get("/b.txt")), "bee");
  // The files were given as b, then a; the keys come back sorted.
  EXPECT_EQ(copy.keys(), (std::vector<std::string>{"/a.txt", "/b.txt"}));
}

}  // namespace
}  // namespace app_lib::shell
