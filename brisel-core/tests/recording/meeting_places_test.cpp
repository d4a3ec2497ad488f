// Where a meeting's recording lies: its held-audio folder is one stable name per meeting folder.
#include <gtest/gtest.h>

#include "recording/meeting_places.h"

namespace brisel_core::recording::meeting_places {
namespace {

namespace fs = std::filesystem;

TEST(MeetingPlaces, HeldAudioFolderIsOnePerMeetingFolderUnderTheDataFolder) {
  const fs::path data = "/home/u/.local/share/brisel";
  const fs::path folder = "/home/u/Videos/brisel-recordings/Budget_2026-01-05_09-00";
  const fs::path held = held_audio_dir(data, folder);
  EXPECT_EQ(held.parent_path(), held_audio_root(data));
  EXPECT_EQ(held_audio_root(data), data / "held-audio");
  EXPECT_TRUE(held.filename().string().starts_with("Budget_2026-01-05_09-00-")) << held;
  // The same folder in any spelling gives the same place; a folder of the same name elsewhere does not.
  EXPECT_EQ(held_audio_dir(data, folder.string() + "/"), held);
  EXPECT_EQ(held_audio_dir(data, "/home/u/Videos/./brisel-recordings/x/../Budget_2026-01-05_09-00"), held);
  EXPECT_NE(held_audio_dir(data, "/mnt/usb/brisel-recordings/Budget_2026-01-05_09-00"), held);
  EXPECT_EQ(file_places(data, folder), (std::vector<fs::path>{folder, held, data / "tmp_diarization" / "Budget_2026-01-05_09-00"}));
  EXPECT_EQ(per_source_audio_dir(data, folder.string() + "/"), data / "tmp_diarization" / "Budget_2026-01-05_09-00");
  EXPECT_EQ(file_places({}, folder), std::vector<fs::path>{folder}) << "nothing relative to the working folder";
}

}  // namespace
}  // namespace brisel_core::recording::meeting_places
