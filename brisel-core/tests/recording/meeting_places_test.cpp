// Where a meeting's recording lies: every place beside its folder is one stable name per folder,
// whatever the spelling, and a removal leaves the places other meetings map to.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "recording/meeting_places.h"
#include "support/scratch_dir.h"

namespace brisel_core::recording::meeting_places {
namespace {

namespace fs = std::filesystem;

TEST(MeetingPlaces, EveryPlaceIsNamedByTheFoldersWholeCanonicalPath) {
  const fs::path data = "/home/u/.local/share/brisel";
  const fs::path folder = "/home/u/Videos/brisel-recordings/Budget_2026-01-05_09-00";
  const fs::path held = held_audio_dir(data, folder);
  const fs::path per_source = per_source_audio_dir(data, folder);
  EXPECT_EQ(held.parent_path(), data / "held-audio");
  EXPECT_EQ(per_source.parent_path(), data / "tmp_diarization");
  // Both tell a person whose audio it is, and keep two folders of one name apart by a hash.
  EXPECT_EQ(held.filename(), per_source.filename());
  EXPECT_TRUE(held.filename().string().starts_with("Budget_2026-01-05_09-00-")) << held;
  for (const std::string& spelling : {folder.string() + "/", std::string("/home/u/Videos/./brisel-recordings/x/../Budget_2026-01-05_09-00")}) {
    EXPECT_EQ(held_audio_dir(data, spelling), held) << spelling;
    EXPECT_EQ(per_source_audio_dir(data, spelling), per_source) << spelling;
  }
  for (const char* other : {"/mnt/usb/brisel-recordings/Budget_2026-01-05_09-00", "/home/u/2025/Budget_2026-01-05_09-00"}) {
    EXPECT_NE(held_audio_dir(data, other), held) << other;
    EXPECT_NE(per_source_audio_dir(data, other), per_source) << other;
  }
  EXPECT_EQ(file_places(data, folder), (std::vector<fs::path>{folder, held, per_source, data / "tmp_diarization" / "Budget_2026-01-05_09-00"}))
      << "the places, then the per-source place by the last name alone that earlier versions used";
  EXPECT_EQ(file_places({}, folder), std::vector<fs::path>{folder}) << "nothing relative to the working folder";
}

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

// The same folder through a link (a Videos folder linked to a bigger disk, or the home itself
// linked) is one folder: its places are the same, and a held folder an earlier version named
// after the link's spelling is found and moved once to the canonical name.
TEST(MeetingPlaces, AFolderReachedThroughALinkHasTheSamePlacesAsItsRealPath) {
  brisel_core::test_support::ScratchDir root;
  const fs::path real = root.path() / "disk" / "Weekly_2026-01-05_09-00";
  fs::create_directories(real);
  fs::create_directory_symlink(root.path() / "disk", root.path() / "videos");
  const fs::path linked = root.path() / "videos" / "Weekly_2026-01-05_09-00";
  const fs::path data = root.path() / "data";
  EXPECT_EQ(canonical_folder(linked), fs::canonical(real));
  EXPECT_EQ(held_audio_dir(data, linked), held_audio_dir(data, real));
  EXPECT_EQ(per_source_audio_dir(data, linked), per_source_audio_dir(data, real));

  // Before: the held folder was named after the spelling the saver had, through the link.
  const auto earlier = file_places(data, linked);
  const fs::path spelled = *std::find_if(earlier.begin(), earlier.end(), [&](const fs::path& p) {
    return p.parent_path() == held_audio_root(data) && p != held_audio_dir(data, real);
  });
  touch(spelled / "audio_chunk_004.wav");
  const fs::path found = held_audio_found(data, linked);
  EXPECT_EQ(found, held_audio_dir(data, real));
  EXPECT_TRUE(fs::exists(found / "audio_chunk_004.wav"));
  EXPECT_FALSE(fs::exists(spelled)) << "moved, not copied";
  EXPECT_EQ(held_audio_found(data, real), found) << "and found by the real path from then on";
}

// Two meetings whose folders share a last name ("2025/Weekly call", "2026/Weekly call"), and a
// live recording: removing one meeting's places, or moving them for an erasure, never touches a
// place another maps to, the name-only place of an earlier version included.
TEST(MeetingPlaces, ARemovalLeavesThePlacesOtherMeetingsAndLiveRecordingsMapTo) {
  brisel_core::test_support::ScratchDir root;
  const fs::path data = root.path() / "data";
  const fs::path older = root.path() / "2025" / "Weekly call", held = root.path() / "2026" / "Weekly call";
  const fs::path live = root.path() / "2027" / "Weekly call";
  for (const auto& folder : {older, held, live}) fs::create_directories(folder);
  const fs::path by_name = per_source_audio_root(data) / "Weekly call";
  struct Case {
    const char* name;
    bool erase;  // moved for an erasure rather than removed
  };
  for (const Case c : {Case{"delete", false}, Case{"erase", true}}) {
    SCOPED_TRACE(c.name);
    for (const auto& folder : {older, held, live}) {
      touch(per_source_audio_dir(data, folder) / "mic_only.wav");
      touch(held_audio_dir(data, folder) / "audio_chunk_000.wav");
    }
    touch(by_name / "sys_only.wav");
    const LiveFolder recording(live);
    const std::vector<fs::path> others = {held};
    const auto left = c.erase ? move_places_beside(data, older, root.path() / "2025" / "Weekly", others)
                              : remove_places_beside(data, older, others);
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(fs::exists(per_source_audio_dir(data, older)));
    EXPECT_FALSE(fs::exists(held_audio_dir(data, older)));
    EXPECT_EQ(fs::exists(per_source_audio_dir(data, root.path() / "2025" / "Weekly") / "mic_only.wav"), c.erase);
    for (const auto& folder : {held, live}) {
      EXPECT_TRUE(fs::exists(per_source_audio_dir(data, folder) / "mic_only.wav")) << folder;
      EXPECT_TRUE(fs::exists(held_audio_dir(data, folder) / "audio_chunk_000.wav")) << folder;
    }
    EXPECT_TRUE(fs::exists(by_name / "sys_only.wav")) << "the 2026 meeting may own the place an earlier version named";
    fs::remove_all(data);
  }
  // Once no other meeting maps to it, the name-only place goes with its meeting, and is found
  // for its separation until then.
  touch(by_name / "sys_only.wav");
  EXPECT_EQ(per_source_audio_found(data, older), by_name);
  EXPECT_TRUE(remove_places_beside(data, older, {older}).empty());
  EXPECT_FALSE(fs::exists(by_name));
}

}  // namespace
}  // namespace brisel_core::recording::meeting_places
