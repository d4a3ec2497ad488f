// Opening media for decoding: MP4-family files with a few stray bytes after their last box are
// seen without them; everything else is seen whole; only regular files open.
#include "importing/media.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using brisel_core::importing::media::open_media_source;
using brisel_core::test_support::ScratchDir;

// Builds small media files byte by byte and checks how much of each the opened source shows. The
// helpers make boxes with 32-bit or 64-bit sizes, write them to a scratch file and read the source
// back until it reports the end. Each table case compares length, content and seeking with the
// expected visible size, so all three have to agree on the same end. A second test covers paths
// that must be refused.
std::string box(std::string_view type, std::size_t payload) {
  const std::size_t size = 8 + payload;
  std::string out;
  // The size is written with its highest byte first and includes the 8-byte header: a payload of
  // 12 gives 20, or 00 00 00 14.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
  out += type;
  out.append(payload, 'x');
  return out;
}

// A box in the 64-bit size form.
std::string large_box(std::string_view type, std::size_t payload) {
  const std::uint64_t size = 16 + payload;
  // The length is passed explicitly because the literal begins with zero bytes. A size field of 1
  // says that the real size follows the type as 8 bytes, which makes the header 16 bytes long.
  std::string out("\0\0\0\1", 4);
  out += type;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
  out.append(payload, 'x');
  return out;
}

fs::path write(const fs::path& file, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before its path is returned.
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

std::string read_all(brisel_core::importing::media::MediaSource& source) {
  std::string out;
  std::array<std::byte, 7> buffer;  // small, to cross the view's end mid-read
  for (;;) {
    auto n = source.read(buffer);
    EXPECT_TRUE(n) << n.error();
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

TEST(MediaSource, ViewsWhatTheFileHolds) {
  ScratchDir dir;
  // The three boxes take 20, 38 and 36 bytes, 94 in all.
  const std::string boxes = box("ftyp", 12) + box("moov", 30) + large_box("mdat", 20);
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t visible;
  };
  // Only a tail of 1 to 7 bytes is hidden, as it is too short for a box header: 94 + 7 bytes show
  // 94, but 94 + 8 show all 102. When the walk can't finish, as with a box claiming 48 bytes where
  // 20 remain, nothing is cut.
  const std::vector<Case> cases = {
      {"4 stray bytes after the last box", boxes + std::string(4, '\0'), boxes.size()},
      {"7 stray bytes", boxes + std::string(7, '\0'), boxes.size()},
      {"boxes filling the file exactly", boxes, boxes.size()},
      {"8 stray bytes: could be a box header, so kept", boxes + std::string(8, '\0'), boxes.size() + 8},
      {"a last box claiming more than the file holds", boxes + box("free", 40).substr(0, 20), boxes.size() + 20},
      {"a box of size 0 runs to the end", box("ftyp", 12) + std::string("\0\0\0\0free", 8) + "abc", 20 + 8 + 3},
      {"a box size below 8 ends the walk", box("ftyp", 12) + std::string("\0\0\0\3free", 8) + "abc", 20 + 8 + 3},
      {"not an MP4-family file", std::string("ID3\3\0\0\0\0\0\0", 10) + std::string(3, 'x'), 13},
      {"shorter than a box header", "ftyp", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = write(dir.path() / "f.m4a", c.bytes);
    auto source = open_media_source(file);
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(source->byte_length(), c.visible);
    EXPECT_EQ(source->is_limited(), c.visible < c.bytes.size());
    EXPECT_EQ(read_all(*source), c.bytes.substr(0, c.visible));
    auto end = source->seek(0, SEEK_END);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, c.visible);
    // Counted from the visible end, not the file's: with 94 visible bytes and 4 stray ones this
    // lands on 91.
    auto before = source->seek(-3, SEEK_END);
    ASSERT_TRUE(before);
    EXPECT_EQ(*before, c.visible - 3);
    EXPECT_EQ(read_all(*source), c.bytes.substr(c.visible - 3, 3));
    // Going back further than the start stops at 0 instead of failing.
    auto clamped = source->seek(-1000, SEEK_END);
    ASSERT_TRUE(clamped);
    EXPECT_EQ(*clamped, 0u);
  }
}

TEST(MediaSource, OnlyRegularFilesOpen) {
  ScratchDir dir;
  const auto missing = dir.path() / "gone.mp3";
  auto gone = open_media_source(missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Failed to open audio file '" + missing.string() + "': No such file or directory");

  auto folder = open_media_source(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Failed to open audio file '" + dir.path().string() + "': Is a directory");

  // A named pipe with no writer would block an ordinary open for good.
  const auto fifo = dir.path() / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = open_media_source(fifo);
  // Reaching this line at all shows that opening the pipe did not wait for a writer.
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error(), "Failed to open audio file '" + fifo.string() + "': not a regular file");
}

}  // namespace
