// Audio a removal run set aside: settled when the run ends, or at the next pass when the end of the
// program cut the run off: put back where a meeting is held by then, removed otherwise.

#include "settings/retention_set_aside.h"

#include <atomic>
#include <thread>

#include "recording/meeting_places.h"
#include "retention_fixture.h"
#include "settings/retention_lock.h"
#include "settings/retention_sweep.h"
#include "support/eventually.h"

namespace brisel_core::settings::retention::test {
namespace {

namespace places = recording::meeting_places;

class RetentionSetAside : public RetentionFixture {
 protected:
  fs::path data() const { return tree_root() / "data"; }
  // What a run of another process (one a kill ended) left set aside.
  static constexpr std::string_view kDead = ".brisel-set-aside-00000000-0000-4000-8000-00000000dead-";
  fs::path left_in(const fs::path& folder, std::string_view name) { return folder / (std::string(kDead) + std::string(name)); }
  fs::path left_beside(std::string_view id, bool held = true) {
    const fs::path root = held ? places::held_audio_root(data()) : places::per_source_audio_root(data());
    return root / (std::string(kDead) + "0-" + std::string(id));
  }
  void hold(std::string_view id) { run("UPDATE meetings SET held_at = '2026-07-30T10:00:00+00:00' WHERE id = ?", {id}); }
};

TEST_F(RetentionSetAside, WhatACutOffRunLeftIsPutBackWhereAMeetingIsHeldAndRemovedElsewhere) {
  // held: its folder's audio and its held audio were set aside when the run was cut off.
  const fs::path held = folder_with(root(), "held", {"meeting.md"});
  write_file(left_in(held, "audio.wav"), "held voice");
  write_file(left_beside("held") / "part-1.wav", "held part");
  add("held", 3 * kDay, held, /*held=*/true);
  // free: not held, so the run's removal is finished.
  const fs::path free = folder_with(root(), "free", {"meeting.md"});
  write_file(left_in(free, "audio.wav"), "voice");
  write_file(left_beside("free", /*held=*/false) / "mic_only.wav", "mic");
  add("free", 3 * kDay, free);
  // Only audio files are ever set aside in a meeting folder: a folder of such a name is not one.
  write_file(left_in(free, "papers") / "letter.txt", "not audio");
  // beside: not held itself, but a held meeting shares its folder, whose hold keeps its files.
  const fs::path shared = folder_with(root(), "shared", {"meeting.md"});
  write_file(left_in(shared, "audio.mp4"), "shared voice");
  write_file(left_beside("beside") / "part-1.wav", "beside part");
  add("beside", 3 * kDay, shared);
  add("sharer", 3 * kDay, shared, /*held=*/true);
  // renewed: held, and its folder got a new audio.wav meanwhile: both stay.
  const fs::path renewed = folder_with(root(), "renewed", {"audio.wav"});
  write_file(left_in(renewed, "audio.wav"), "older voice");
  add("renewed", 3 * kDay, renewed, /*held=*/true);
  // gone: a meeting deleted since; what is left of it goes.
  write_file(left_beside("gone") / "part-1.wav", "gone part");

  ASSERT_TRUE(sweep(pool(), roots(), now, data()));

  EXPECT_EQ(entries(held), (std::vector<std::string>{"audio.wav", "meeting.md"}));
  EXPECT_EQ(entries(places::held_audio_dir(data(), held)), std::vector<std::string>{"part-1.wav"});
  EXPECT_EQ(entries(free), (std::vector<std::string>{left_in(free, "papers").filename().string(), "meeting.md"}));
  EXPECT_EQ(entries(places::per_source_audio_dir(data(), free)), std::vector<std::string>{"(gone)"});
  EXPECT_EQ(entries(shared), (std::vector<std::string>{"audio.mp4", "meeting.md"}));
  EXPECT_EQ(entries(places::held_audio_dir(data(), shared)), std::vector<std::string>{"part-1.wav"});
  EXPECT_EQ(entries(renewed), (std::vector<std::string>{"audio-kept-1.wav", "audio.wav"}));
  std::vector<std::string> kept_places{places::held_audio_dir(data(), shared).filename().string(), places::held_audio_dir(data(), held).filename().string()};
  std::sort(kept_places.begin(), kept_places.end());
  EXPECT_EQ(entries(places::held_audio_root(data())), kept_places) << "nothing else is left set aside";
  EXPECT_EQ(entries(places::per_source_audio_root(data())), std::vector<std::string>{});
}

TEST_F(RetentionSetAside, ARunUnderWayIsLeftItsOwnAndPutsBackWhatWasHeldMeanwhile) {
  const fs::path first = folder_with(root(), "first", {"audio.wav", "meeting.md"});
  write_file(places::held_audio_dir(data(), first) / "part-1.wav", "part");
  add("first", 3 * kDay, first);
  const fs::path second = folder_with(root(), "second", {"audio.wav", "meeting.md"});
  add("second", 3 * kDay, second);
  const auto rows_now = ok(rows(pool()));
  const auto folders = folders_of(rows_now);

  AudioRemovalRun run(pool(), roots(), data());
  for (const auto& row : rows_now) EXPECT_EQ(run.set_aside(row, folders), 1u) << row.id;
  EXPECT_EQ(entries(first).size(), 2u) << "the audio set aside, not removed";
  EXPECT_TRUE(audio_files_in(first).empty()) << "nor read as the meeting's audio";
  // Another pass meanwhile does not settle what the run still holds, and a hold comes.
  ASSERT_TRUE(sweep(pool(), roots(), now, data()));
  EXPECT_EQ(entries(places::held_audio_dir(data(), first)), std::vector<std::string>{"(gone)"});
  hold("first");

  EXPECT_EQ(run.finish(), 1u) << "only the meeting not held lost its audio";
  EXPECT_EQ(entries(first), (std::vector<std::string>{"audio.wav", "meeting.md"}));
  EXPECT_EQ(entries(places::held_audio_dir(data(), first)), std::vector<std::string>{"part-1.wav"});
  EXPECT_EQ(entries(second), std::vector<std::string>{"meeting.md"});
  EXPECT_EQ(entries(places::held_audio_root(data())), std::vector<std::string>{places::held_audio_dir(data(), first).filename().string()});
}

// An erasure gives a folder a new name within its step on the meeting; the run's last step must
// have removed what it set aside there by then, or the file goes along into the new folder.
TEST_F(RetentionSetAside, NothingSetAsideTravelsWithAFolderRenamedOnceTheRunEnds) {
  constexpr int kMeetings = 300;
  std::string last;
  for (int k = 0; k < kMeetings; ++k) {
    last = "m-" + std::to_string(1000 + k);
    add(last, 3 * kDay, folder_with(root(), last, {"audio.wav", "meeting.md"}));
  }
  const auto rows_now = ok(rows(pool()));
  const auto folders = folders_of(rows_now);
  const fs::path renamed = root() / "renamed";
  std::atomic<bool> last_step{false};
  std::thread erasure;
  {
    const RemovalLock::WatchScope watch([&](const std::vector<std::string>& covered) {
      if (covered.size() < 2 || last_step.exchange(true)) return;
      // The run's last step has begun: an erasure now waits for the meeting, then renames its folder.
      erasure = std::thread([&] {
        const auto step = REMOVAL.removal({last});
        fs::rename(root() / last, renamed);
        run("UPDATE meetings SET folder_path = ? WHERE id = ?", {renamed.string(), last});
      });
      ASSERT_TRUE(test_support::eventually([&] { return REMOVAL.waiting_for(last) > 0; }));
    });
    AudioRemovalRun removal(pool(), roots(), data());
    for (const auto& row : rows_now) removal.set_aside(row, folders);
    EXPECT_EQ(removal.finish(), std::uint64_t(kMeetings));
  }
  erasure.join();
  EXPECT_TRUE(last_step);
  EXPECT_EQ(entries(renamed), std::vector<std::string>{"meeting.md"});
}

}  // namespace
}  // namespace brisel_core::settings::retention::test
