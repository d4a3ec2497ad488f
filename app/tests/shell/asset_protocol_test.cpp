/*
 * Checks how a page's asset address becomes an open file, a status and a byte range. Each test
 * builds an address with url_of, passes it to serve_asset with the data folder and an optional
 * Range value, and compares the answer; body_of then reads the bytes the answer points at. The
 * fixture lays out files inside and outside the data folder, with links leading both ways. Paths
 * that leave the folder are expected to give 403, and paths inside it with no file to serve 404.
 */
#include "shell/asset_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/command_harness.h"

namespace {
namespace asset_protocol_test {

using namespace app_lib;
namespace fs = std::filesystem;

std::string url_of(const fs::path& path) {
  // As the pages write it: the whole path percent-encoded after "asset://localhost/".
  std::string out = "/";
  // The byte must be unsigned: std::isalnum is undefined for negative values, and a sign-extended
  // byte of a UTF-8 name would print as more than two hex digits. A slash is encoded too, as %2F.
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out.push_back(static_cast<char>(c));
    else {
      // Room for the percent sign, two digits and the terminating NUL.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Reads exactly the part of the file the answer describes, by its offset and length. A file
// shorter than promised makes the count differ and fails the check.
std::string body_of(shell::AssetResponse& r) {
  std::string out(r.length, '\0');
  EXPECT_EQ(::pread(r.file.get(), out.data(), out.size(), static_cast<off_t>(r.offset)), static_cast<ssize_t>(out.size()));
  return out;
}

class AssetProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    root = test_support::scratch_folder("assets");
    data = root / "data";
    fs::create_directories(data / "meetings" / "m1" / "deep" / "er");
    std::ofstream(data / "top.wav") << "0123456789";
    std::ofstream(data / "meetings" / "m1" / "deep" / "er" / "audio.mp4") << "deep file";
    std::ofstream(root / "secret.txt") << "outside";
    // Both links lie inside the data folder, so only where they lead can tell them apart.
    fs::create_symlink(root / "secret.txt", data / "link-out.wav");
    fs::create_symlink(data / "top.wav", data / "link-in.wav");
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root, data;
};

TEST_F(AssetProtocol, ServesOnlyFilesInsideTheDataFolder) {
  struct Case {
    const char* why;
    std::string url;
    int status;
  };
  // The ".." cases climb from the data folder to secret.txt, which does exist, so a 403 there
  // comes from the refusal and not from a missing file. In the NUL case the name up to %00 is a
  // real file, which a C string cut at that byte would open.
  const std::vector<Case> cases = {
      {"inside", url_of(data / "top.wav"), 200},
      {"deep inside", url_of(data / "meetings/m1/deep/er/audio.mp4"), 200},
      {"unencoded path", (data / "top.wav").string(), 200},
      {"a link that stays inside", url_of(data / "link-in.wav"), 200},
      {"../ escape", url_of(data / "meetings/../../secret.txt"), 403},
      {"escape written raw", (data / "../secret.txt").string(), 403},
      {"encoded dots", "/" + data.string() + "/%2E%2E/secret.txt", 403},
      {"a link out of the folder", url_of(data / "link-out.wav"), 403},
      {"the folder itself", url_of(data), 403},
      {"a missing file", url_of(data / "missing.wav"), 404},
      {"a folder inside", url_of(data / "meetings"), 404},
      {"a NUL byte", url_of(data / "top.wav") + "%00.txt", 403},
      {"a bad escape", "/%ZZ", 403},
      {"a relative path", "/relative%2Ffile", 403},
      {"the home folder", url_of(root / "secret.txt"), 403},
  };
  for (const auto& c : cases) {
    auto answer = shell::serve_asset(data, c.url, std::nullopt);
    EXPECT_EQ(answer.status, c.status) << c.why << ": " << c.url;
  }
  auto ok = shell::serve_asset(data, url_of(data / "meetings/m1/deep/er/audio.mp4"), std::nullopt);
  EXPECT_EQ(ok.mime_type, "video/mp4");
  EXPECT_EQ(body_of(ok), "deep file");
}

TEST_F(AssetProtocol, RangesAreServedForSeeking) {
  struct Case {
    const char* range;
    int status;
    std::string body;
    std::string content_range;
  };
  // The file has ten bytes, at positions 0 to 9, and range ends are inclusive: 2-5 is four bytes.
  // "-3" means the last three, 7 to 9, and 8-100 is cut to 8-9. A start of 10 is past the end, so
  // 416 carries only the size. Several ranges, another unit or a reversed range are ignored and
  // the whole file is sent.
  const std::vector<Case> cases = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
      {"bytes=5-2", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto answer = shell::serve_asset(data, url_of(data / "top.wav"), std::string_view(c.range));
    EXPECT_EQ(answer.status, c.status) << c.range;
    EXPECT_EQ(answer.content_range.value_or(""), c.content_range) << c.range;
    // A 416 answer has no bytes to read back.
    if (c.status != 416) {
      EXPECT_EQ(body_of(answer), c.body) << c.range;
    }
  }
}

}  // namespace asset_protocol_test
}  // namespace
