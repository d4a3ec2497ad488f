/*
 * Turns dropped URIs into local paths: percent escapes are decoded, letter case and order are
 * kept, "localhost" counts as local, and other hosts, other schemes and plain text are left out.
 */
#include "shell/file_drop.h"

#include <gtest/gtest.h>

namespace app_lib::shell::file_drop {
namespace {

TEST(FileDrop, LocalPathsKeepLocalFilesInOrderDecoded) {
  const std::vector<std::string> uris{
      "file:///home/u/Calls/Monday%20standup.M4A",
      "https://example.com/talk.mp3",
      "file://otherhost/share/x.wav",
      "file://localhost/tmp/%C3%A5rsm%C3%B8de.wav",
      "not a uri",
      "file:///tmp/.hidden",
  };
  EXPECT_EQ(local_paths(uris),
            (std::vector<std::string>{"/home/u/Calls/Monday standup.M4A", "/tmp/\xC3\xA5rsm\xC3\xB8" "de.wav", "/tmp/.hidden"}));
}

}  // namespace
}  // namespace app_lib::shell::file_drop
