// The name of a meeting's per-source folder: always one plain folder below "tmp_diarization".

#include <gtest/gtest.h>

#include "audio/diarization/job.h"

namespace app_lib::audio {
namespace {

TEST(DiarizationFolderName, LastComponentThatIsAName) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"/a/b", "b"}, {"/a/b/", "b"}, {"/a/b/.", "b"}, {"/a/b/./", "b"}, {"b", "b"},
      {"/a/..", std::nullopt}, {"/a/b/../", std::nullopt}, {"/", std::nullopt}, {"", std::nullopt}, {".", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(diarization::folder_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace app_lib::audio
