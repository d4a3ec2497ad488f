// A run that removes audio from meetings whose rows stay (freeing audio, the passes whose audio
// period ran out, deleting audio after the write-up) makes its removals final only when it ends.
// Within each meeting's removal step (retention_lock.h) the meeting's audio is set aside: renamed
// in the folder it lies in (so on its own disk, and with no new folder, which a full disk could
// refuse) to a name of the run's own, ".brisel-set-aside-<run>-<its name>" in the meeting folder,
// ".brisel-set-aside-<run>-<n>-<meeting>" in the root of its held or per-source audio. When the
// run ends it takes one step over every meeting it set aside, reads their holds afresh, and puts
// back the audio of each meeting that is held by then (or whose folder a held meeting shares);
// only the rest is removed, within that step (an erasure renaming a folder once it is over would
// take what is set aside there along). So a hold asked at any moment before that last step keeps
// its meeting whole, however early in the run the meeting was reached; one asked during it waits,
// and holds what is left. Nothing reads a set-aside name as
// audio (audio_files_in passes over it); a removal of the whole meeting takes it with the rest.
//
// A run the end of the program cut off leaves what it set aside; the next pass finishes it the
// same way (finish_left_aside): put back where a meeting is held, removed otherwise. Nothing set
// aside by a run still under way in this process is touched by another, and a copy without the
// data folder's lock touches nothing another run set aside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "settings/retention.h"

namespace brisel_core::settings::retention {

// The name every run's folder of set-aside audio in a meeting folder starts with.
inline constexpr std::string_view kSetAsidePrefix = ".brisel-set-aside-";

// Whether a name (in a meeting folder, or in the root of held or per-source audio) is one a run
// set aside.
bool set_aside_name(const std::filesystem::path& name);

// Removes whatever any run set aside of the meeting (in its folder, and of its places beside
// it): for the removals that take the meeting whole. `folder` is its folder resolved, or empty.
void remove_set_aside_of(const std::string& meeting_id, const std::filesystem::path& folder, const std::filesystem::path& data_dir);

class AudioRemovalRun {
 public:
  // `data_dir` empty: the folders' audio alone.
  AudioRemovalRun(database::Pool& pool, Roots roots, std::filesystem::path data_dir);
  AudioRemovalRun(const AudioRemovalRun&) = delete;
  AudioRemovalRun& operator=(const AudioRemovalRun&) = delete;
  // Finishes the run if `finish` was not called (a pass that ended on an error).
  ~AudioRemovalRun();

  // Within the meeting's removal step, once its hold and those of the meetings sharing its folder
  // were read: sets aside its folder's audio files (only of a folder that is the program's,
  // own_folder) and its places beside the folder that no one of `other_folders` (folders_of) or a
  // live recording maps to. Answers how many of the folder's audio files were set aside.
  std::size_t set_aside(const Row& row, const std::vector<std::filesystem::path>& other_folders);

  // Ends the run as the header says; answers how many meetings lost at least one audio file of
  // their folder. Once only; later calls answer 0.
  std::uint64_t finish();

 private:
  struct Meeting {
    std::string id;
    std::filesystem::path folder;            // resolved when set aside; empty when none was
    std::vector<std::string> files;          // the folder's audio set aside, by their own names
    std::vector<std::filesystem::path> places;  // the places beside it, under their set-aside names
  };
  database::Pool& pool_;
  Roots roots_;
  std::filesystem::path data_dir_;
  std::string name_;
  std::vector<Meeting> meetings_;
  bool finished_ = false;
};

// Whether a pass finishes what other runs left set aside. A run is known to be under way only in
// its own process: a copy started without the data folder's lock cannot tell another copy's run
// still under way (whose holds may yet put its audio back) from one a kill cut off, so it leaves
// them all to a copy that holds the lock (app/src/retention: left_aside_here).
enum class LeftAside { Settle, Leave };

// Finishes what runs no longer under way left set aside, in the meetings' folders and under the
// data folder: one step over the meetings it concerns, then put back where a meeting is held,
// removed otherwise. Answers how many sets of audio (a folder's, or the places beside one) were
// put back; with LeftAside::Leave, touches nothing and answers 0.
database::DbResult<std::uint64_t> finish_left_aside(database::Pool& pool, const std::filesystem::path& data_dir, LeftAside left = LeftAside::Settle);

}  // namespace brisel_core::settings::retention
