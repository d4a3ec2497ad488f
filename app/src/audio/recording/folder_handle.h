// A folder held open by its directory handle while a recording writes into it. Every piece of the
// recording is made through the handle, not through the folder's name, so that a folder the user
// renames or moves takes the whole recording along: the handle's path ("/proc/<pid>/fd/<n>")
// reaches the folder wherever it is, for this process and for the programs it starts (FFmpeg).
//
// The handle also tells what became of the folder: still where it was, moved (and where to), or
// no longer reachable by any name: removed, or its disk gone (a disk pulled out, a file system
// unmounted; what the handle reaches then is not where the user looks for it).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "recording/meeting_places.h"

struct stat;

namespace app_lib::audio::folder_handle {

enum class Fate {
  Here,         // where it was last seen
  Moved,        // renamed or moved: `path` says where it is now
  Removed,      // deleted
  DiskRemoved,  // it still exists, but on a disk no longer reachable here
};

struct Whereabouts {
  Fate fate = Fate::Here;
  // Where the folder is now (Here, Moved), else where it was last seen.
  std::filesystem::path path;
  // A move to a name the program cannot store (not UTF-8 text, or with a control character): the
  // name the folder was found under, before it was given the storable one at `path`.
  std::optional<std::filesystem::path> renamed_from = std::nullopt;
  // The folder is at a name the program cannot store and could not be given another: nothing may
  // store `path`.
  bool unstorable = false;
};

class FolderHandle {
 public:
  // Opens the folder (which must exist). Fails with the system's reason.
  static std::expected<FolderHandle, std::string> open(const std::filesystem::path& folder);

  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  int fd() const { return fd_; }
  // The folder through the handle; valid while the handle is open.
  const std::filesystem::path& via() const { return via_; }
  // Where the folder was found the last time it was looked for (at first: where it was opened), in
  // its canonical spelling (links resolved).
  const std::filesystem::path& last_seen() const { return last_seen_; }

  // Looks where the folder is now; a move is remembered, so it is reported once. A folder found
  // under a name the program cannot store faithfully (every row, record and answer names it by
  // its text: text::path_to_text) is renamed at once to one it can: its name made storable
  // (text::storable_name) in the folder it went to, or, where that folder's own path cannot be
  // stored, back where it was last seen (that folder made again when it is gone: the recordings
  // folder itself renamed), or, where that is out of reach (another disk), into the nearest folder
  // above it whose path can be; "_2", "_3"... when the name is taken. No name that cannot be stored
  // is ever reported as where the folder is, unless no rename could be made (`unstorable`); each
  // later look tries again.
  Whereabouts locate();

  // Asked of each name a storable rename would take, besides the disk: a name another meeting of
  // the library names (its folder gone from disk) is passed over as one that exists. A duplicate
  // asks the same.
  void set_taken(brisel_core::recording::meeting_places::FolderTaken taken) { taken_ = std::move(taken); }

  // Gives the folder, where it is now, the first of its name's "_2", "_3", ... forms that is free
  // on disk and that `taken` does not name (another meeting's row names the folder's own name):
  // where it is afterwards, or nothing when no rename could be made (it stays where it is).
  std::optional<std::filesystem::path> move_to_free_name(const brisel_core::recording::meeting_places::FolderTaken& taken);

  // Whether the folder held is the one `folder` describes, or lies inside it: judged by devices and
  // inodes from the held folder up to the root, whatever names lead to either.
  bool lies_in(const struct stat& folder) const;

  // A second handle on the same folder, which looks for it on its own: a move one of them finds is
  // still news to the other. Fails with the system's reason.
  std::expected<FolderHandle, std::string> duplicate() const;

 private:
  FolderHandle(int fd, const std::filesystem::path& named);
  // The system's name for the folder the handle holds, or nothing.
  std::filesystem::path system_name() const;
  // The system's name, when it still names the folder `held` describes (else nothing: its file
  // system was unmounted, and the name is something else's).
  std::filesystem::path name_of(const struct stat& held) const;
  std::optional<std::filesystem::path> give_storable_name(const struct stat& held);
  int fd_ = -1;
  std::filesystem::path via_;
  // As the system names the folder (which a move changes), and where it was last seen: the same
  // but for a folder whose system name could not be read.
  std::filesystem::path real_;
  std::filesystem::path last_seen_;
  // The last place it was seen at under a name that can be stored: where a folder moved into a
  // folder whose own path cannot be stored is put back.
  std::filesystem::path storable_seen_;
  brisel_core::recording::meeting_places::FolderTaken taken_;
};

}  // namespace app_lib::audio::folder_handle
