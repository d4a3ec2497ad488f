// Where a running recording writes its pieces, and what it does when the user or the machine takes
// that place away. The meeting's folder is held by its directory handle (folder_handle.h): a
// rename or a move takes the recording along. A folder that is removed, that can no longer be
// written, or whose disk went away is noticed at the next write, and the recording goes on in a
// new folder: beside the old one, or, when nothing can be made there, in the data folder (the
// meeting's held-audio folder, meeting_places.h). The earlier places stay open, so that at the
// end every piece that still exists is joined, wherever it lies.
//
// Thread safety: every member may be called from any thread; the listener is called without the
// lock, on the thread that noticed the change.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recording/folder_handle.h"
#include "recording/meeting_places.h"

namespace brisel_core::database {
class Pool;
}

namespace app_lib::audio::recording_places {

// What happened to the meeting's folder.
enum class FolderCause {
  Moved,        // renamed or moved: the recording went along
  Removed,      // deleted
  Unwritable,   // it can no longer be written (read-only, no permission)
  DiskRemoved,  // its disk went away
};

// "moved", "removed", "unwritable", "disk_removed": as events and files name the cause.
std::string_view cause_name(FolderCause cause);

struct FolderChange {
  FolderCause cause = FolderCause::Moved;
  // Where the folder was last seen, and where the recording goes on now (for a move: where the
  // folder went).
  std::filesystem::path from;
  std::filesystem::path to;
  // A move the handle could not follow: the folder was copied to another disk and removed, and the
  // name it had leads to the copy (a link left there). The recording goes on in the copy through a
  // handle of its own, as it would in a new folder.
  bool reopened = false;
  // A move to a name the program cannot store: the name the folder was given, which it no longer
  // has (it was renamed at once to `to`, folder_handle.h).
  std::optional<std::filesystem::path> renamed_from = std::nullopt;
  // The recording left the folder it wrote into for another one.
  bool relocated() const { return cause != FolderCause::Moved || reopened; }
};

class RecordingPlaces {
 public:
  using Listener = std::function<void(const FolderChange&)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // Holds `folder` (which must exist). `data_dir` gives the last place to go to (none: a recording
  // whose folder is lost has nowhere else). Looks are made at most once per `interval` unless
  // asked for at once.
  static std::expected<std::shared_ptr<RecordingPlaces>, std::string> open(const std::filesystem::path& folder,
                                                                           std::optional<std::filesystem::path> data_dir = std::nullopt,
                                                                           std::chrono::milliseconds interval = std::chrono::seconds(1),
                                                                           Now now = std::chrono::steady_clock::now);

  // The folder the recording writes into now, through its handle.
  std::filesystem::path via() const;
  // Where that folder is now: what the meeting's files and row name.
  std::filesystem::path folder() const;
  // The earlier folders, through their handles (still open), oldest first.
  std::vector<std::filesystem::path> earlier() const;
  const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
  // The changes so far that took the recording out of a folder, oldest first.
  std::vector<FolderChange> relocations() const;
  // Every name the recording's folders have had (canonical), oldest first: where it was opened,
  // where each move took it, each new folder it went on in. A piece not found through a handle
  // may still lie at one of them (the folder moved away and a link left at its name).
  std::vector<std::filesystem::path> names() const;
  // The recording's identity among the folders of record (unique across runs): its stop hands it
  // to the page, and the page's save names the recording by it (folder_of_recording).
  std::string recording() const;
  // The recording's saver writes into its folder no more (its stop's save is over, whatever it
  // answered): only from here on may the recording's folder be discarded by its identity.
  void ended();

  // Looks where the folder is (at most once per interval): a move is reported; a removed folder or
  // a disk gone moves the recording to a new folder, which is reported. Nothing when nothing
  // changed (or nothing could be done).
  std::optional<FolderChange> check();
  std::optional<FolderChange> check_now();
  // A write into the folder failed: whether it can still be written (a full disk can, once there
  // is room; that is not this class's business). A folder that cannot be written moves the
  // recording to a new folder; a missing ".checkpoints" is made again.
  std::optional<FolderChange> write_failed(bool at_once = false);

  // Told of every change; replaces the one before.
  void set_listener(Listener listener);
  // Whether the folder at a path is this recording's own, carried there whole (its metadata names
  // this recording): asked of the folder a lost folder's name leads to, before a new folder is made.
  using OwnCopy = std::function<bool(const std::filesystem::path& folder)>;
  void set_own_copy(OwnCopy own_copy);
  // The library's answer to whether a name is another meeting's (folder_taken.h), asked with the
  // disk's of each name the recording's folder is given from here on: the storable name of a
  // folder the user renamed, and the new folder it goes on in. The names other recordings' records
  // kept in the data folder count too. Set before the recording's first write.
  void set_folder_taken(brisel_core::recording::meeting_places::FolderTaken taken);

 private:
  RecordingPlaces(folder_handle::FolderHandle handle, std::optional<std::filesystem::path> data_dir, std::chrono::milliseconds interval, Now now);
  // Moves the recording out of the folder last seen at `from` (lock held); the change, or nothing
  // when no new folder could be made.
  std::optional<FolderChange> relocate(FolderCause cause, const std::filesystem::path& from);
  std::optional<FolderChange> look(bool at_once);
  void tell(const std::optional<FolderChange>& change);
  // A new name of the recording's folder (lock held): kept, kept from removals, and recorded as
  // the recording's folder of record.
  void named(const std::filesystem::path& folder);

  mutable std::mutex mutex_;
  folder_handle::FolderHandle current_;
  std::vector<folder_handle::FolderHandle> earlier_;
  std::vector<FolderChange> relocations_;
  std::vector<std::filesystem::path> names_;
  std::vector<brisel_core::recording::meeting_places::LiveFolder> live_;
  // This recording's entry among the folders of record.
  std::uint64_t record_ = 0;
  std::optional<std::filesystem::path> data_dir_;
  std::chrono::milliseconds interval_;
  Now now_;
  std::optional<std::chrono::steady_clock::time_point> looked_;
  std::optional<std::chrono::steady_clock::time_point> probed_;
  // A folder nothing could replace is not tried again at every write.
  bool stranded_ = false;
  Listener listener_;
  OwnCopy own_copy_;
  brisel_core::recording::meeting_places::FolderTaken taken_;
};

// Whether a folder reached through `via` takes a new file in its ".checkpoints": the system's
// error number when it does not (0 when it does).
int probe_writable(const std::filesystem::path& via);

// The folder of record of a recording of this run that had `folder` (in any spelling) as one of
// its names: where its folder was last seen, wherever the user moved it or the recording went on.
// This is the back end's own record, kept for the process's life (and, once a folder was followed
// away from its first name, in the data folder until the meeting is saved: carry_over): a page's
// path never adds to it.
// None for a folder no recording of this run had (nor one an earlier run's record carried over).
// Until the page's save of a recording has answered, the folder is followed wherever it goes (by
// a handle of the back end's own), so that a rename after the stop reaches the row too.
std::optional<std::filesystem::path> folder_of_record(const std::filesystem::path& folder);

// The folder of the recording `id` (RecordingPlaces::recording): the one its handle holds now,
// where it is (the name found through the handle names that very folder, by its device and inode,
// never what lies at a name it once had). None for an id no recording of this run has, for a
// recording a meeting was saved from already, for one whose handle was let go (a later recording
// began, or an earlier run's record carried over), and for one whose folder was removed or whose
// disk went away: a name it had may lead to another recording's folder by now.
std::optional<std::filesystem::path> folder_of_recording(const std::string& id);

// Why a save that names a recording finds no folder for it.
enum class RecordingRefusal {
  Unknown,     // no recording of this run has the identity
  Saved,       // a meeting was saved from it already
  BeingSaved,  // another save of it is under way
  FolderGone,  // its folder was removed, its disk went away, or nothing holds it any more
};

// A save of the recording `id` begins: its folder as folder_of_recording finds it, claimed, so that
// no second save of it is answered with that folder meanwhile. The claim ends with
// recording_saved (a row names the folder) or claim_released (the save was refused: a later one may
// be answered, as long as the recording's handle holds its folder).
std::expected<std::filesystem::path, RecordingRefusal> claim_recording(const std::string& id);
void claim_released(const std::string& id);

// The recording of this run, no meeting saved from it yet, whose handle holds the folder at
// `folder` now (the same device and inode): that folder is saved by that recording's identity
// alone, never by a save that names it by a path.
std::optional<std::string> recording_holding(const std::filesystem::path& folder);

// A folder a recording of this run, no meeting saved from it yet, holds through its handle now:
// `folder` itself (the same device and inode) or one inside it (where that recording's folder is
// now). The recording `except` does not count. Asked before a folder is removed by a path.
std::optional<std::string> recording_within(const std::filesystem::path& folder, std::string_view except = {});

// Why a discard that names a recording removes nothing.
enum class DiscardRefusal {
  Running,       // its saver still writes into the folder (the stop's save is not over)
  Saved,         // a meeting was saved from it
  BeingSaved,    // a save (or another discard) of it is under way
  NotItsFolder,  // the path the discard names is none of the names its folder had, nor that folder
};

// A discard of the recording `id`, whose page names its folder `named`, begins: the folder its
// handle holds now (device and inode, wherever it went), claimed as a save claims it, so that no
// save is answered with it meanwhile; the claim ends with recording_discarded or claim_released.
// None when no recording of this run holding a folder has the identity (another run's, one whose
// handle was let go as a later recording began, one whose folder is gone): the discard then goes
// by its path, as an old take's does, and recording_within keeps it off every folder held now.
std::expected<std::optional<std::filesystem::path>, DiscardRefusal> claim_discard(const std::string& id, const std::filesystem::path& named);
// The claimed recording's folder is removed: its handle and the data folder's record of it go, and
// no save or discard is answered with a folder for it again.
void recording_discarded(const std::string& id);

// folder_of_record, for a save that names no recording (a copy the pages kept from an earlier
// run): only a recording no meeting was saved from yet counts, so that no such save takes a folder
// a meeting's row already names. (One whose handle still holds it is then refused: recording_holding.)
std::optional<std::filesystem::path> folder_of_unsaved_record(const std::filesystem::path& folder);

// The recording `id`'s folder, named by another meeting's row (`taken` says which names are
// another's) though it is this recording's: given the first free "_2", "_3", ... form of its name,
// through the recording's handle, replacing nothing. Where the folder is then; nothing when the
// recording is not known, has no handle any more (a later recording began), a meeting was saved
// from it already, or no rename could be made.
std::optional<std::filesystem::path> give_free_name(const std::string& id, const brisel_core::recording::meeting_places::FolderTaken& taken);

// A meeting's row names the folder of the recording `id`: the record kept of it in the data folder
// for a later start (followed_record.h) is let go, and so is its handle; no later save is answered
// with its folder. Its names still find where its folder was last seen, so that what the page asks
// of it by its first name still finds it.
void recording_saved(const std::string& id);

// The same, for a save that named no recording: the record that had `folder` as one of its names,
// unless a handle of this run still holds its folder (saved by its identity alone).
void saved_as_meeting(const std::filesystem::path& folder);

// At the start: the recordings an earlier run followed to another place and could not see saved
// (it was killed) are found by any name they had, as this run's are, wherever their folder is now.
// A folder the program may treat as a meeting's own (settings::retention::own_folder with the
// recordings folders `roots`) is taken up, and so is one that holds files the user put there
// beside the recording's checkpoints: the recovery takes the recording's own files from it, and
// removals, judged by own_folder, still leave the user's. A folder another copy records into is
// not. An entry whose folder is absent (its disk unmounted) stays for a later start, for
// followed_record::kAwayFor after it was last seen. With `pool`, a meeting an earlier start saved
// under a name the folder no longer has names the folder again, and its entry goes. With `pool`
// too, a folder holding the pieces of a recording no meeting was saved from is found by the
// identity its pieces carry, wherever no row or entry names it (a kill came before its new name was
// recorded): in the recordings folders, beside an entry's folder that is gone, or under a row's
// name. How many were taken up.
std::size_t carry_over(const std::filesystem::path& data_dir, const std::vector<std::filesystem::path>& roots,
                       brisel_core::database::Pool* pool = nullptr);

// The page's save of the recording that had `folder` as one of its names has answered: once a row
// names its folder (saved), the folder is no longer followed (its handle is let go, so that the
// disk holding it can be unmounted). A refused save leaves it followed, for the page's next save.
void stop_following(const std::filesystem::path& folder);

}  // namespace app_lib::audio::recording_places
