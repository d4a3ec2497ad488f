// Which file of a meeting folder is its audio.
#include <gtest/gtest.h>

#include <fstream>

#include "audio_files/audio_files.h"
#include "support/scratch_dir.h"

namespace brisel_core::audio_files {
namespace {

// Fills a folder for each case and checks which entry find_audio_file picks: audio.mp4 goes before
// audio.wav and audio.ogg before recording.mp4, while other names count by extension, in upper or
// lower case.
TEST(FindAudioFile, KnownNamesFirstThenAnyAudioExtension) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string expected;  // empty: none
  };
  const Case cases[] = {
      {{"audio.wav", "audio.mp4"}, {}, "audio.mp4"},
      {{"recording.mp4", "audio.ogg"}, {}, "audio.ogg"},
      {{"notes.txt", "Talk.MP3"}, {}, "Talk.MP3"},
      {{"metadata.json", ".audio_chunk_000.mp4.partial", "transcripts.json"}, {}, ""},
      {{}, {"audio.mp4"}, "audio.mp4"},  // an entry of any kind
      {{"x.weba"}, {}, ""},
  };
  for (const auto& c : cases) {
    test_support::ScratchDir dir;
    for (const auto& f : c.files) std::ofstream(dir.path() / f) << "x";
    for (const auto& f : c.folders) std::filesystem::create_directory(dir.path() / f);
    auto found = find_audio_file(dir.path());
    // Endings such as .partial and .weba do not count as audio, so those folders give the error,
    // which names the folder.
    if (c.expected.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), "No audio file found in: " + dir.path().string());
    } else {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(found->filename(), c.expected);
    }
  }
  // A folder that does not exist must give an error value, not an exception.
  EXPECT_FALSE(find_audio_file("/nonexistent/meeting"));
}

}  // namespace
}  // namespace brisel_core::audio_files
