// Where on disk a meeting's recording can lie. Besides its folder, audio that the folder could not
// take when the recording stopped (its disk was full) waits in a folder of its own in the data
// folder, until the meeting's audio is finished and it is joined into the meeting's "audio.mp4";
// and an online meeting's microphone and system audio wait apart for its speaker separation.
// Until then they are part of the meeting: whatever removes the meeting's files removes them too.
//
// Every place beside a meeting's folder is named from the folder's one spelling, its canonical
// path (canonical_folder): a folder reached through a link, with a final slash or with "." parts
// finds the same places, and two folders of the same name in two parents never share one. Places
// made before that rule (held audio under the folder's path as it was spelled, per-source audio
// under the folder's last name alone) are still found and removed with the meeting, but a place
// another meeting or a live recording maps to is never removed or moved for this one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace brisel_core::recording::meeting_places {

// Whether a name a meeting's folder is about to take is already another meeting's in the library,
// though nothing may lie at it on disk now (that folder deleted by the user, or on a disk that is
// away): a row, a removal not finished yet or a recording's record names it. The disk's own answer
// (mkdir, a rename that replaces nothing) sees only the disk; every picker of a meeting folder's
// name asks this too, so that no two meetings ever name one folder. Empty: only the disk counts.
using FolderTaken = std::function<bool(const std::filesystem::path& folder)>;

// The folder's one spelling: absolute, the links of the part that exists resolved, no "." or
// ".." parts, no final slash. A path that cannot be resolved stays as written, made normal.
std::filesystem::path canonical_folder(const std::filesystem::path& folder);

// <data>/held-audio: every meeting's held-audio folder is directly inside it.
std::filesystem::path held_audio_root(const std::filesystem::path& data_dir);

// <data>/held-audio/<the folder's file name>-<16 hexadecimal digits of a hash of its canonical
// path>: the name tells a person whose audio it is, the hash keeps two folders of the same name
// apart. Creates nothing.
std::filesystem::path held_audio_dir(const std::filesystem::path& data_dir, const std::filesystem::path& meeting_folder);

// <data>/tmp_diarization/<the folder's file name>-<the same hash>: the microphone's and the
// system's audio apart (mic_only.wav, sys_only.wav), written while an online meeting records, for
// its speaker separation, which removes them when it is done. Creates nothing.
std::filesystem::path per_source_audio_dir(const std::filesystem::path& data_dir, const std::filesystem::path& meeting_folder);
std::filesystem::path per_source_audio_root(const std::filesystem::path& data_dir);

// The places to read a meeting's held audio and per-source audio from. The held-audio folder is
// the canonical one; one made earlier under the folder's spelling as given is moved there once
// (when the canonical one does not exist yet). The per-source audio is its canonical place when
// that exists, else the one named by the folder's last name alone (which may be another
// meeting's of that name too, so it is not moved); none when neither exists.
std::filesystem::path held_audio_found(const std::filesystem::path& data_dir, const std::filesystem::path& meeting_folder);
std::optional<std::filesystem::path> per_source_audio_found(const std::filesystem::path& data_dir, const std::filesystem::path& meeting_folder);

// Every place of the meeting's recording on disk, whether it exists or not: the folder itself,
// then its held-audio folder, then its per-source audio, then the names those had before they were
// named by the canonical folder. Without a data folder, the folder alone.
std::vector<std::filesystem::path> file_places(const std::filesystem::path& data_dir, const std::filesystem::path& meeting_folder);

// The places beside the folder go with the meeting: removed when its files are removed, moved when
// an erasure gives its folder a new name (so a separation still finds its per-source audio). A
// place that one of `other_folders` (the folders of the other meetings, held or not; this
// meeting's own folder among them changes nothing) or a live
// recording (LiveFolder) maps to stays where it is: it is theirs too. Both answer the places of
// this meeting that are still there afterwards (one left for another meeting does not count), and
// log nothing (the names may hold a person being erased). own_places_beside answers the places of
// this meeting that are there and that those two would act on.
std::vector<std::filesystem::path> own_places_beside(const std::filesystem::path& data_dir, const std::filesystem::path& meeting_folder,
                                                     const std::vector<std::filesystem::path>& other_folders);
std::vector<std::filesystem::path> remove_places_beside(const std::filesystem::path& data_dir, const std::filesystem::path& meeting_folder,
                                                        const std::vector<std::filesystem::path>& other_folders);
std::vector<std::filesystem::path> move_places_beside(const std::filesystem::path& data_dir, const std::filesystem::path& old_folder,
                                                      const std::filesystem::path& new_folder,
                                                      const std::vector<std::filesystem::path>& other_folders);

// A folder a recording in this process writes into, for as long as the object lives: its places
// are never removed or moved by another meeting's removal.
class LiveFolder {
 public:
  explicit LiveFolder(const std::filesystem::path& folder);
  LiveFolder(LiveFolder&& other) noexcept;
  LiveFolder& operator=(LiveFolder&& other) noexcept;
  LiveFolder(const LiveFolder&) = delete;
  LiveFolder& operator=(const LiveFolder&) = delete;
  ~LiveFolder();

 private:
  std::uint64_t id_ = 0;
};

// The folders live recordings write into now (canonical).
std::vector<std::filesystem::path> live_folders();

}  // namespace brisel_core::recording::meeting_places
