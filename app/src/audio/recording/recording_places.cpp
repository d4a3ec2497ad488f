#include "audio/recording/recording_places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "audio/recording/folder_taken.h"
#include "audio/recording/followed_record.h"
#include "audio/recording/incremental_saver.h"
#include "log/log.h"
#include "platform/mount_table.h"
#include "recording/meeting_places.h"
#include "database/connection.h"
#include "database/pool.h"
#include "recording/live_mark.h"
#include "recording/metadata_file.h"
#include "settings/retention.h"
#include "text/path_text.h"

namespace app_lib::audio::recording_places {

namespace {

namespace fs = std::filesystem;
using folder_handle::Fate;
using folder_handle::FolderHandle;
using incremental_saver::kTarget;

// Makes `folder` and its ".checkpoints", and checks that a file can be made there; the folder's
// handle, or the system's error number when it cannot serve. What it made is removed again then.
std::expected<FolderHandle, int> prepare(const fs::path& folder, bool must_be_new) {
  if (::mkdir(folder.c_str(), 0777) != 0 && (must_be_new || errno != EEXIST)) return std::unexpected(errno);
  auto undo = [&](int error) -> std::expected<FolderHandle, int> {
    if (must_be_new) {
      ::rmdir((folder / ".checkpoints").c_str());
      ::rmdir(folder.c_str());
    }
    return std::unexpected(error);
  };
  if (::mkdir((folder / ".checkpoints").c_str(), 0777) != 0 && errno != EEXIST) return undo(errno);
  auto handle = FolderHandle::open(folder);
  if (!handle) return undo(errno ? errno : EIO);
  if (const int error = probe_writable(handle->via()); error != 0) return undo(error);
  return std::move(*handle);
}

// A new folder beside `from`: its own name when that is free again (the folder was removed), else
// the name with "_2", "_3", ...; a name another meeting names (`taken`) is passed over.
std::expected<FolderHandle, int> beside(const fs::path& from, const brisel_core::recording::meeting_places::FolderTaken& taken) {
  const fs::path parent = from.parent_path();
  std::error_code ec;
  if (parent.empty() || !fs::is_directory(parent, ec)) return std::unexpected(ENOENT);
  const std::string name = from.filename().string();
  for (int attempt = 1; attempt < 1000; ++attempt) {
    const fs::path place = parent / (attempt == 1 ? name : fmt::format("{}_{}", name, attempt));
    if (taken && taken(place)) continue;
    auto made = prepare(place, true);
    if (made || made.error() != EEXIST) return made;
  }
  return std::unexpected(EEXIST);
}

bool is_unwritable(int error) { return error == EROFS || error == EACCES || error == EPERM; }

// Every recording of this run: the names its folder had and where it was last seen, and, until
// the page's save of it has answered, a handle of its own on the folder, through which a lookup
// finds where the folder is at that moment (a rename after the stop, while the page still waits
// for its last lines, is followed too).
// A recording followed to a new place is kept in the data folder's record too (followed_record.h)
// under `id`, until a meeting's row names its folder (`settled`); one an earlier run left there is
// carried over at the start (carry_over), without a handle.
struct Record {
  std::vector<fs::path> names;
  fs::path folder;
  std::optional<FolderHandle> handle;
  std::optional<fs::path> data_dir;
  std::string id;
  bool settled = false;
  // A save of it is under way (claim_recording): no second one takes its folder meanwhile.
  bool claimed = false;
  // Its last place was not written to the record (the disk was full): tried again at each look.
  bool unwritten = false;
  // Its saver may still write into the folder: until its stop's save is over (RecordingPlaces::ended).
  bool running = true;
  // Its folder was discarded (recording_discarded): nothing is saved or discarded as it again.
  bool discarded = false;
};
struct Records {
  std::mutex mutex;
  std::uint64_t next = 1;
  std::map<std::uint64_t, Record> records;
};
Records& records() {
  static Records instance;
  return instance;
}

// The record's place, kept on disk once the folder has been followed away from its first name: a
// kill from here on leaves the next start a way to it.
void keep(Record& record) {
  if (!record.data_dir || record.settled || record.id.empty() || record.names.size() < 2) {
    record.unwritten = false;
    return;
  }
  const auto written = followed_record::put(*record.data_dir, {record.id, record.names, record.folder});
  // Said once, not at every look that tries again.
  if (!written && !record.unwritten) brisel_core::log::warn(kTarget, "Where the meeting's folder went is not recorded yet: {}", written.error());
  if (written && record.unwritten) brisel_core::log::info(kTarget, "Where the meeting's folder went is recorded now");
  record.unwritten = !written;
}

// The record's folder is now at `to` (its lock held): the name is kept, and a held-audio folder
// made under the earlier name (the folder had no room at the stop) goes along, so that the row
// the page saves and the finish of its audio find it under the name they know.
void follow(Record& record, const fs::path& to) {
  namespace places = brisel_core::recording::meeting_places;
  if (record.data_dir) {
    const fs::path from = places::held_audio_dir(*record.data_dir, record.folder), held = places::held_audio_dir(*record.data_dir, to);
    std::error_code ec;
    if (from != held && fs::exists(fs::symlink_status(from, ec)) && !fs::exists(fs::symlink_status(held, ec))) fs::rename(from, held, ec);
  }
  const bool moved = record.folder != to;
  record.folder = to;
  if (std::find(record.names.begin(), record.names.end(), to) == record.names.end()) record.names.push_back(to);
  if (moved) keep(record);
}

}  // namespace

std::string_view cause_name(FolderCause cause) {
  switch (cause) {
    case FolderCause::Moved: return "moved";
    case FolderCause::Removed: return "removed";
    case FolderCause::Unwritable: return "unwritable";
    case FolderCause::DiskRemoved: return "disk_removed";
  }
  return "moved";
}

int probe_writable(const fs::path& via) {
  const fs::path probe = via / ".checkpoints" / fmt::format(".write-probe-{}", ::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? 0 : errno;
  ::close(fd);
  ::unlink(probe.c_str());
  return 0;
}

std::expected<std::shared_ptr<RecordingPlaces>, std::string> RecordingPlaces::open(const fs::path& folder, std::optional<fs::path> data_dir,
                                                                                   std::chrono::milliseconds interval, Now now) {
  auto handle = FolderHandle::open(folder);
  if (!handle) return std::unexpected(handle.error());
  std::shared_ptr<RecordingPlaces> places(new RecordingPlaces(std::move(*handle), std::move(data_dir), interval, std::move(now)));
  // Other recordings' records count from the first look, with or without the library's answer.
  places->set_folder_taken({});
  return places;
}

RecordingPlaces::RecordingPlaces(FolderHandle handle, std::optional<fs::path> data_dir, std::chrono::milliseconds interval, Now now)
    : current_(std::move(handle)), data_dir_(std::move(data_dir)), interval_(interval), now_(std::move(now)) {
  {
    auto& all = records();
    std::lock_guard lock(all.mutex);
    // One recording at a time: an earlier one's page has saved it or never will.
    for (auto& [id, record] : all.records) {
      record.handle.reset();
      record.running = false;
    }
    record_ = all.next++;
    Record record;
    record.id = fmt::format("{}-{}-{}", ::getpid(), std::chrono::system_clock::now().time_since_epoch().count(), record_);
    all.records.emplace(record_, std::move(record));
  }
  std::lock_guard lock(mutex_);
  named(current_.last_seen());
}

void RecordingPlaces::named(const fs::path& folder) {
  if (std::find(names_.begin(), names_.end(), folder) == names_.end()) {
    names_.push_back(folder);
    live_.emplace_back(folder);
  }
  auto& all = records();
  std::lock_guard lock(all.mutex);
  auto& record = all.records[record_];
  for (const auto& name : names_) {
    if (std::find(record.names.begin(), record.names.end(), name) == record.names.end()) record.names.push_back(name);
  }
  const bool moved = !record.folder.empty() && record.folder != folder;
  record.folder = folder;
  record.data_dir = data_dir_;
  if (moved) keep(record);
  if (auto handle = current_.duplicate()) {
    record.handle.emplace(std::move(*handle));
  } else {
    record.handle.reset();
  }
}

void RecordingPlaces::set_folder_taken(brisel_core::recording::meeting_places::FolderTaken taken) {
  std::lock_guard lock(mutex_);
  std::string id;
  {
    auto& all = records();
    std::lock_guard records_lock(all.mutex);
    id = all.records[record_].id;
  }
  // The record's own entry names this recording's earlier names: those stay its own to take.
  if (data_dir_) {
    taken = folder_taken::either(std::move(taken), [data = *data_dir_, id](const fs::path& folder) {
      return folder_taken::followed_elsewhere(data, folder, id);
    });
  }
  taken_ = std::move(taken);
  current_.set_taken(taken_);
  // The record's handle, which follows the folder after the stop, asks the same.
  auto& all = records();
  std::lock_guard records_lock(all.mutex);
  if (auto& record = all.records[record_]; record.handle) record.handle->set_taken(taken_);
}

std::vector<fs::path> RecordingPlaces::names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

std::string RecordingPlaces::recording() const {
  auto& all = records();
  std::lock_guard lock(all.mutex);
  return all.records[record_].id;
}

void RecordingPlaces::ended() {
  auto& all = records();
  std::lock_guard lock(all.mutex);
  all.records[record_].running = false;
}

namespace {

// The latest recording of this run that had `folder` as one of its names (the records' lock held):
// a name used again by a later recording is that one's. The name is matched as it resolves now,
// and as written: a name the folder had may lead elsewhere since (a link left where it was).
bool had_name(const Record& record, const fs::path& folder) {
  std::error_code ec;
  const fs::path written = fs::absolute(folder, ec).lexically_normal();
  const fs::path wanted[] = {brisel_core::recording::meeting_places::canonical_folder(folder),
                             written.has_filename() ? written : written.parent_path()};
  const auto& names = record.names;
  return std::any_of(std::begin(wanted), std::end(wanted), [&](const fs::path& name) { return std::find(names.begin(), names.end(), name) != names.end(); });
}

// Whether what lies at `folder` now is another recording's folder than the record's: a folder
// that is not the record's own (its handle's, or where it was last seen), whose pieces name
// another recording. A name the record's folder once had may be another recording's first name
// now (a copy of an older recording named after it, or a later recording that took the free
// name): that name leads to the folder lying there, never to the record's.
bool another_recordings_now(const Record& record, const fs::path& folder) {
  struct stat there {}, own {};
  if (::stat(folder.c_str(), &there) != 0) return false;
  auto is_own = [&](const struct stat& info) { return info.st_dev == there.st_dev && info.st_ino == there.st_ino; };
  if (record.handle && ::fstat(record.handle->fd(), &own) == 0 && is_own(own)) return false;
  if (::stat(record.folder.c_str(), &own) == 0 && is_own(own)) return false;
  const auto pieces = brisel_core::recording::metadata_file::recording_of(folder);
  return pieces && !pieces->empty() && *pieces != record.id;
}

Record* record_named(Records& all, const fs::path& folder) {
  for (auto it = all.records.rbegin(); it != all.records.rend(); ++it) {
    if (had_name(it->second, folder) && !another_recordings_now(it->second, folder)) return &it->second;
  }
  return nullptr;
}

// Where the record's folder is now, through its handle while it has one.
void look_again(Record& record) {
  if (!record.handle) return;
  if (const auto where = record.handle->locate(); where.fate == Fate::Moved) follow(record, where.path);
}

// The folder the record's handle holds now, where it is (followed there): the name found through
// the handle names that very folder (its device and inode), whatever lies at any name it had. None
// without a handle, or when the folder was removed or its disk went away: a name it had may lead to
// another folder by now (another recording's, renamed to it).
std::optional<fs::path> held_now(Record& record) {
  if (!record.handle) return std::nullopt;
  const auto where = record.handle->locate();
  if (where.fate == Fate::Removed || where.fate == Fate::DiskRemoved || where.unstorable) return std::nullopt;
  if (where.fate == Fate::Moved) follow(record, where.path);
  return record.folder;
}

}  // namespace

std::optional<fs::path> folder_of_record(const fs::path& folder) {
  auto& all = records();
  std::lock_guard lock(all.mutex);
  Record* record = record_named(all, folder);
  if (!record) return std::nullopt;
  look_again(*record);
  return record->folder;
}

namespace {

Record* record_of(Records& all, const std::string& id) {
  if (id.empty()) return nullptr;
  for (auto& [number, record] : all.records) {
    if (record.id == id) return &record;
  }
  return nullptr;
}

// The record's meeting is saved: its names still find where its folder was last seen, its handle
// is let go (the row names the folder now, and its disk can be unmounted), and the data folder's
// record of it is let go (the records' lock held).
void settle(Record* record) {
  if (!record) return;
  look_again(*record);
  record->handle.reset();
  record->settled = true;
  record->claimed = false;
  record->unwritten = false;
  if (record->data_dir && !record->id.empty()) {
    (void)followed_record::drop(*record->data_dir, [&](const followed_record::Entry& entry) { return entry.id == record->id; });
  }
}

}  // namespace

void saved_as_meeting(const fs::path& folder) {
  auto& all = records();
  std::lock_guard lock(all.mutex);
  // A recording that still holds its folder is saved by its identity alone, never by a name it had.
  if (Record* record = record_named(all, folder); record && !record->handle) settle(record);
}

void recording_saved(const std::string& id) {
  auto& all = records();
  std::lock_guard lock(all.mutex);
  settle(record_of(all, id));
}

std::optional<fs::path> folder_of_recording(const std::string& id) {
  auto& all = records();
  std::lock_guard lock(all.mutex);
  Record* record = record_of(all, id);
  if (!record || record->settled) return std::nullopt;
  return held_now(*record);
}

std::expected<fs::path, RecordingRefusal> claim_recording(const std::string& id) {
  auto& all = records();
  std::lock_guard lock(all.mutex);
  Record* record = record_of(all, id);
  if (!record) return std::unexpected(RecordingRefusal::Unknown);
  if (record->settled) return std::unexpected(RecordingRefusal::Saved);
  if (record->claimed) return std::unexpected(RecordingRefusal::BeingSaved);
  const auto folder = held_now(*record);
  if (!folder) return std::unexpected(RecordingRefusal::FolderGone);
  record->claimed = true;
  return *folder;
}

void claim_released(const std::string& id) {
  auto& all = records();
  std::lock_guard lock(all.mutex);
  if (Record* record = record_of(all, id)) record->claimed = false;
}

std::optional<std::string> recording_holding(const fs::path& folder) {
  struct stat there {};
  if (::stat(folder.c_str(), &there) != 0) return std::nullopt;
  auto& all = records();
  std::lock_guard lock(all.mutex);
  for (auto& [number, record] : all.records) {
    if (record.settled || !record.handle) continue;
    struct stat held {};
    if (::fstat(record.handle->fd(), &held) == 0 && held.st_dev == there.st_dev && held.st_ino == there.st_ino) return record.id;
  }
  return std::nullopt;
}

std::optional<fs::path> folder_of_unsaved_record(const fs::path& folder) {
  auto& all = records();
  std::lock_guard lock(all.mutex);
  Record* record = record_named(all, folder);
  if (!record || record->settled || record->discarded) return std::nullopt;
  look_again(*record);
  return record->folder;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::optional<std::string> recording_within(const fs::path& folder, std::string_view except) {
  struct stat there {};
  if (::stat(folder.c_str(), &there) != 0) return std::nullopt;
  auto& all = records();
  std::lock_guard lock(all.mutex);
  for (auto& [number, record] : all.records) {
    if (record.settled || !record.handle || record.id == except) continue;
    if (record.handle->lies_in(there)) return record.id;
  }
  return std::nullopt;
}

std::expected<std::optional<fs::path>, DiscardRefusal> claim_discard(const std::string& id, const fs::path& named) {
  auto& all = records();
  std::lock_guard lock(all.mutex);
  Record* record = record_of(all, id);
  if (record && record->settled) return std::unexpected(DiscardRefusal::Saved);
  if (!record || !record->handle) return std::optional<fs::path>();
  if (record->running) return std::unexpected(DiscardRefusal::Running);
  if (record->claimed) return std::unexpected(DiscardRefusal::BeingSaved);
  const auto folder = held_now(*record);
  if (!folder) return std::optional<fs::path>();
  // The page names the folder by a name it had, or where it is now: a stale caller naming another
  // folder by this recording's identity removes nothing.
  struct stat there {}, held {};
  const bool is_held = ::stat(named.c_str(), &there) == 0 && ::fstat(record->handle->fd(), &held) == 0 && same_file(there, held);
  if (!is_held && !had_name(*record, named)) return std::unexpected(DiscardRefusal::NotItsFolder);
  record->claimed = true;
  return folder;
}

void recording_discarded(const std::string& id) {
  auto& all = records();
  std::lock_guard lock(all.mutex);
  Record* record = record_of(all, id);
  if (!record) return;
  record->handle.reset();
  record->claimed = false;
  record->discarded = true;
  if (record->data_dir) {
    (void)followed_record::drop(*record->data_dir, [&](const followed_record::Entry& entry) { return entry.id == id; });
  }
}

std::optional<fs::path> give_free_name(const std::string& id, const brisel_core::recording::meeting_places::FolderTaken& taken) {
  auto& all = records();
  std::lock_guard lock(all.mutex);
  Record* record = record_of(all, id);
  if (!record || record->settled) return std::nullopt;
  // Without its handle, what lies at the recorded name may be another's folder by now.
  if (!held_now(*record)) return std::nullopt;
  const auto to = record->handle->move_to_free_name(taken);
  if (!to) return std::nullopt;
  follow(*record, *to);
  return to;
}

namespace {

// An earlier run's followed folder the recovery may take the recording's pieces from: one the
// program may treat as a meeting's own (own_folder), or one that holds files of the user's beside
// the recording's (put there after the move). Never a recordings folder or one holding one, a
// link at the recorded name, nor a folder another copy still records into. Removals keep judging
// by own_folder alone, so a user's file in it is never removed.
std::optional<fs::path> recoverable_folder(const fs::path& folder, const std::vector<fs::path>& roots) {
  namespace retention = brisel_core::settings::retention;
  if (const auto own = retention::own_folder(folder, roots)) return own->real;
  std::error_code ec;
  if (!folder.is_absolute() || !fs::is_directory(fs::symlink_status(folder, ec))) return std::nullopt;
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  for (const auto& root : roots) {
    const fs::path resolved_root = fs::canonical(root, ec);
    if (ec) continue;
    if (real == resolved_root || brisel_core::text::is_strictly_inside(resolved_root, real)) return std::nullopt;
  }
  namespace live_mark = brisel_core::recording::live_mark;
  if (const auto seen = live_mark::look(real); seen == live_mark::Seen::Ours || seen == live_mark::Seen::Live) return std::nullopt;
  if (!fs::is_directory(real / ".checkpoints", ec)) return std::nullopt;
  return real;
}

// Rows an earlier start saved under a name the folder no longer has (its disk was away then, and
// the pages' copy saved the lines under the first name) name where the folder is now. Whether a
// row names it now. Only rows saved from the recording count: where the folder's pieces name their
// recording (metadata_file::recording_of), a row is the recording's when it was saved from it, or,
// saved with no recording (the pages' copy), under the folder's first name, which was free of every
// row when the recording began. A row under a later name (one the user gave the folder, which a
// deleted meeting's row may name) is that other meeting's, and it keeps its name. Pieces of no
// known recording are judged as they always were.
bool point_rows_at(brisel_core::database::Pool& pool, const std::vector<fs::path>& names, const fs::path& folder) {
  const auto folder_text = brisel_core::text::path_to_text(folder);
  if (!folder_text) return false;
  auto conn = pool.acquire();
  if (!conn) return false;
  const auto pieces = brisel_core::recording::metadata_file::recording_of(folder);
  const std::string recording = pieces.value_or(std::string());
  bool named = false;
  for (const auto& name : names) {
    std::error_code ec;
    const auto text = brisel_core::text::path_to_text(name);
    if (!text || name == folder || fs::exists(fs::symlink_status(name, ec))) continue;
    const bool first = &name == &names.front();
    // A row the pages' copy saved (no recording named) is the recording's meeting from now on: its
    // pieces are finished, reported and removed as that meeting's.
    auto changed = (*conn)->execute(
        "UPDATE meetings SET folder_path = ?, recording_id = COALESCE(recording_id, ?) "
        "WHERE folder_path = ? AND (? = 0 OR recording_id = ? OR (? = 1 AND recording_id IS NULL))",
        {*folder_text, pieces ? brisel_core::database::Value(recording) : brisel_core::database::Value(nullptr), *text, pieces ? 1 : 0, recording,
         first ? 1 : 0});
    if (changed && *changed > 0) {
      brisel_core::log::info(kTarget, "A meeting saved while its followed folder was away names that folder again");
      named = true;
    }
  }
  // A row the page's save made under the folder itself (an earlier start that found it).
  if (auto count = (*conn)->fetch_one<std::int64_t>("SELECT COUNT(*) AS n FROM meetings WHERE folder_path = ? AND (? = 0 OR recording_id = ?)",
                                                    {*folder_text, pieces ? 1 : 0, recording},
                                                    [](const brisel_core::database::Row& row) { return row.integer("n"); });
      count && *count > 0) {
    named = true;
  }
  return named;
}

// A recording no meeting was saved from, whose folder has a name another meeting's row names (the
// user gave it the name of a deleted meeting's folder): given a free "_2", "_3", ... form of it
// (replacing nothing), so that it is recovered as its own meeting and deleting the other takes
// nothing of it (`taken` answers for the library, leaving out the recording's own names). Where the
// folder is then; nothing when it needs no new name, or none could be given.
std::optional<fs::path> own_name(const brisel_core::recording::meeting_places::FolderTaken& taken, const fs::path& folder) {
  if (!taken || !taken(folder)) return std::nullopt;
  auto handle = folder_handle::FolderHandle::open(folder);
  if (!handle) return std::nullopt;
  auto moved = handle->move_to_free_name(taken);
  if (moved) brisel_core::log::warn(kTarget, "An unsaved recording's folder had a name another meeting's row names: it was given a name of its own");
  return moved;
}

// The followed record as the start keeps it (read once; the start alone writes it meanwhile):
// each entry stored in the file and in `record`.
void store(const fs::path& data_dir, std::vector<followed_record::Entry>& record, std::vector<followed_record::Entry> entries) {
  (void)followed_record::put_all(data_dir, entries);
  for (auto& entry : entries) {
    auto same = std::find_if(record.begin(), record.end(), [&](const followed_record::Entry& e) { return e.id == entry.id; });
    if (same != record.end()) {
      *same = std::move(entry);
    } else {
      record.push_back(std::move(entry));
    }
  }
}

// Whether `a` and `b` name one folder (by its device and inode, whatever the spelling).
bool same_folder(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && same_file(sa, sb);
}

// The folders a kill left holding the pieces of a recording no meeting was saved from, by that
// recording's identity. Each is found by what it says of itself (its metadata's recording_id),
// never by a name a row or the record gives it, wherever a kill or the user may have left it: the
// meeting folders of the recordings folders; the folders beside a recorded folder that is no longer
// where the record says (a start killed between giving the folder a name of its own and recording
// that name, or the user renamed it before the program looked), and its path below each other
// mount point (its disk came back under another name); and the folders rows name (the
// user gave it the name of a deleted meeting's folder). Only folders the recovery may take pieces
// from (recoverable_folder), none another copy of the program records into. An identity found in
// two folders (the user copied one) is left to the record, or to no one: neither is guessed at,
// and both are in `doubled`.
struct Unsaved {
  std::map<std::string, fs::path> found;
  std::vector<std::pair<std::string, fs::path>> doubled;
};
Unsaved unsaved_recordings(brisel_core::database::Pool& pool, const std::vector<fs::path>& roots,
                                                   const std::vector<followed_record::Entry>& entries) {
  namespace metadata_file = brisel_core::recording::metadata_file;
  namespace live_mark = brisel_core::recording::live_mark;
  using Texts = brisel_core::database::DbResult<std::vector<std::string>>;
  auto texts = [&](const char* sql, const char* column) -> Texts {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->fetch_all<std::string>(sql, {}, [&](const brisel_core::database::Row& row) { return row.text(column); });
  };
  const auto rows = texts("SELECT DISTINCT folder_path FROM meetings WHERE folder_path IS NOT NULL AND folder_path != ''", "folder_path");
  const auto saved = texts("SELECT DISTINCT recording_id FROM meetings WHERE recording_id IS NOT NULL", "recording_id");
  // Without knowing which recordings were saved, none is taken for unsaved.
  if (!rows || !saved) return {};
  const std::set<std::string> saved_from(saved->begin(), saved->end());

  std::vector<fs::path> candidates;
  auto children_of = [&](const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (it->symlink_status(kind).type() == fs::file_type::directory) candidates.push_back(it->path());
    }
  };
  for (const auto& root : roots) children_of(root);
  std::set<fs::path> looked_beside;
  std::optional<std::vector<app_lib::platform::mount_table::Mount>> mounts;
  for (const auto& entry : entries) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(entry.folder, ec))) continue;
    if (const auto parent = entry.folder.parent_path(); !parent.empty() && looked_beside.insert(parent).second) children_of(parent);
    // A disk unplugged and plugged in again may come back under another mount point ("DISK1"
    // beside a stale "DISK"): the folder's path below any mount point is tried below each.
    if (!mounts) mounts = app_lib::platform::mount_table::read();
    const std::vector<fs::path> parts(entry.folder.begin(), entry.folder.end());
    for (const auto& mount : *mounts) {
      if (mount.mount_point == "/") continue;
      for (std::size_t first = 2; first < parts.size(); ++first) {
        fs::path below(mount.mount_point);
        for (std::size_t i = first; i < parts.size(); ++i) below /= parts[i];
        if (below != entry.folder && fs::is_directory(fs::symlink_status(below, ec))) candidates.push_back(below);
      }
    }
  }
  for (const auto& text : *rows) {
    if (const auto named = brisel_core::text::path_from_text(text)) candidates.push_back(*named);
  }

  std::map<std::string, fs::path> found;
  std::vector<std::pair<std::string, fs::path>> all;
  std::set<std::string> twice;
  std::set<fs::path> named;
  // Each folder once by what it is (its device and inode), not by its spelling: one reached under
  // two mount points (a bind mount, a recordings folder reached both ways) is one folder, never a
  // copy of itself.
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const auto& candidate : candidates) {
    // Most are saved meetings' folders, each named twice (a row's and the recordings folder's):
    // their pieces' identity, one small read, settles them before any further look.
    if (!named.insert(candidate).second) continue;
    const auto id = metadata_file::recording_of(candidate);
    if (!id || id->empty() || saved_from.contains(*id)) continue;
    const auto real = recoverable_folder(candidate, roots);
    struct stat info {};
    if (!real || ::stat(real->c_str(), &info) != 0 || !seen.emplace(info.st_dev, info.st_ino).second) continue;
    if (const auto mark = live_mark::look(*real); mark == live_mark::Seen::Ours || mark == live_mark::Seen::Live) continue;
    // Read again through the folder taken up, which the name above may have reached by a link.
    if (metadata_file::recording_of(*real) != id) continue;
    all.emplace_back(*id, *real);
    if (!found.emplace(*id, *real).second) twice.insert(*id);
  }
  for (const auto& id : twice) {
    brisel_core::log::warn(kTarget, "An unsaved recording's pieces lie in two folders: neither is taken for it");
    found.erase(id);
  }
  std::erase_if(all, [&](const auto& one) { return !twice.contains(one.first); });
  return {std::move(found), std::move(all)};
}

// The unsaved recordings no record named (unsaved_recordings, less those the record had): each is
// taken up as a recording left by a kill is, by its first name (which its pages' copy knows) and
// its name now; one under a name another meeting's row names is given a free name of its own. A
// folder still at its first name, which no other meeting names, needs nothing: the pages' copy
// finds it there. The entry is written before any new name is given, and again after: a kill
// between leaves it to be found by its identity at the next start.
std::size_t take_up_unnamed(brisel_core::database::Pool& pool, const fs::path& data_dir, const std::map<std::string, fs::path>& found,
                            std::vector<followed_record::Entry>& record_now) {
  namespace metadata_file = brisel_core::recording::metadata_file;
  std::size_t taken_up = 0;
  // The entries of those that need no new name are written together, once: a recordings folder
  // restored from a backup brings thousands. A kill before that write leaves them where they are,
  // to be found by their identity again.
  std::vector<followed_record::Entry> unmoved;
  for (const auto& [id, real] : found) {
    std::optional<fs::path> first;
    if (const auto read = metadata_file::read(real)) {
      if (const auto it = read->find(metadata_file::kFirstFolderKey); it != read->end() && it->is_string()) {
        if (auto path = brisel_core::text::path_from_text(it->get<std::string>())) first = *path;
      }
    }
    const bool renamed = !first || !same_folder(*first, real);
    const auto taken = folder_taken::in_start(pool, record_now, id);
    if (!renamed && !taken(real)) continue;
    auto& all = records();
    std::lock_guard lock(all.mutex);
    if (std::any_of(all.records.begin(), all.records.end(), [&](const auto& r) { return r.second.id == id; })) continue;
    Record record;
    if (first && renamed) record.names.push_back(*first);
    record.names.push_back(real);
    record.folder = real;
    record.data_dir = data_dir;
    record.id = id;
    if (taken(real)) {
      store(data_dir, record_now, {{record.id, record.names, record.folder}});
      if (auto moved = own_name(taken, real)) {
        record.folder = *moved;
        record.names.push_back(*moved);
      }
      store(data_dir, record_now, {{record.id, record.names, record.folder}});
    } else {
      unmoved.push_back({record.id, record.names, record.folder});
    }
    brisel_core::log::warn(kTarget, "A recording no meeting was saved from lay in a folder no record named: it is recovered as its own");
    all.records.emplace(all.next++, std::move(record));
    ++taken_up;
  }
  store(data_dir, record_now, std::move(unmoved));
  return taken_up;
}

}  // namespace

std::size_t carry_over(const fs::path& data_dir, const std::vector<fs::path>& roots, brisel_core::database::Pool* pool) {
  std::size_t carried = 0;
  std::vector<std::string> gone, settled;
  const auto now = std::chrono::system_clock::now();
  auto entries = followed_record::read(data_dir);
  auto unsaved_now = pool ? unsaved_recordings(*pool, roots, entries) : Unsaved{};
  auto& found = unsaved_now.found;
  // Where each entry is now, written together, once, before any new name is given (own_name
  // below): a disk holding thousands away from one start rewrites the record once, not per entry.
  std::vector<followed_record::Entry> restamped;
  for (auto& entry : entries) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(entry.folder, ec))) continue;
    if (const auto unsaved = found.find(entry.id); unsaved != found.end()) {
      // Not where the record says, but found by its identity (a start killed between giving the
      // folder a name of its own and recording it, or the user renamed it before the program looked).
      entry.folder = unsaved->second;
      if (std::find(entry.names.begin(), entry.names.end(), entry.folder) == entry.names.end()) entry.names.push_back(entry.folder);
      entry.seen.reset();
      brisel_core::log::info(kTarget, "A recording's folder the record named by another name was found by its identity");
    } else if (!entry.seen) {
      // Its disk may only be away (unmounted): the entry waits for it, up to kAwayFor after it was
      // last seen.
      entry.seen = now;
    } else {
      continue;
    }
    restamped.push_back(entry);
  }
  auto record_now = entries;
  store(data_dir, record_now, std::move(restamped));
  for (auto& entry : entries) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(entry.folder, ec))) {
      if (entry.seen && now - *entry.seen > followed_record::kAwayFor) gone.push_back(entry.id);
      continue;
    }
    const auto unsaved = found.find(entry.id);
    // The record's own (or a copy of its folder the user made, which is left alone).
    if (unsaved != found.end()) found.erase(unsaved);
    const auto real = recoverable_folder(entry.folder, roots);
    // Not taken up (another copy records there, say): it stays in the record.
    if (!real) continue;
    auto& all = records();
    std::lock_guard lock(all.mutex);
    Record record;
    record.names = std::move(entry.names);
    record.folder = *real;
    if (std::find(record.names.begin(), record.names.end(), record.folder) == record.names.end()) record.names.push_back(record.folder);
    record.data_dir = data_dir;
    record.id = std::move(entry.id);
    if (pool && point_rows_at(*pool, record.names, record.folder)) {
      record.settled = true;
      settled.push_back(record.id);
    } else if (auto moved = own_name(pool ? folder_taken::in_start(*pool, record_now, record.id) : nullptr, record.folder)) {
      record.folder = *moved;
      record.names.push_back(*moved);
      store(data_dir, record_now, {{record.id, record.names, record.folder}});
    }
    all.records.emplace(all.next++, std::move(record));
    ++carried;
  }
  if (pool) carried += take_up_unnamed(*pool, data_dir, found, record_now);
  // An unsaved recording's pieces lying under a name a row names are never left there, taken up
  // or not: the removal of that row's meeting would take them. Each copy of a doubled one goes to
  // a free name of its own (the user finds both beside each other).
  if (pool) {
    for (const auto& [id, folder] : unsaved_now.doubled) (void)own_name(folder_taken::in_start(*pool, record_now, id), folder);
  }
  gone.insert(gone.end(), settled.begin(), settled.end());
  if (!gone.empty()) {
    (void)followed_record::drop(data_dir, [&](const followed_record::Entry& e) { return std::find(gone.begin(), gone.end(), e.id) != gone.end(); });
  }
  if (carried > 0) brisel_core::log::info(kTarget, "{} recording(s) an earlier run followed to another folder are looked for there", carried);
  return carried;
}

void stop_following(const fs::path& folder) {
  auto& all = records();
  std::lock_guard lock(all.mutex);
  // A save that was refused leaves the recording's folder followed: the page saves it again later
  // (once a removal has answered, or the disk has room), and only its handle can say then which
  // folder is the recording's.
  if (Record* record = record_named(all, folder); record && record->settled) {
    look_again(*record);
    record->handle.reset();
  }
}

fs::path RecordingPlaces::via() const {
  std::lock_guard lock(mutex_);
  return current_.via();
}

fs::path RecordingPlaces::folder() const {
  std::lock_guard lock(mutex_);
  return current_.last_seen();
}

std::vector<fs::path> RecordingPlaces::earlier() const {
  std::lock_guard lock(mutex_);
  std::vector<fs::path> out;
  for (const auto& handle : earlier_) out.push_back(handle.via());
  return out;
}

std::vector<FolderChange> RecordingPlaces::relocations() const {
  std::lock_guard lock(mutex_);
  return relocations_;
}

void RecordingPlaces::set_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void RecordingPlaces::set_own_copy(OwnCopy own_copy) {
  std::lock_guard lock(mutex_);
  own_copy_ = std::move(own_copy);
}

std::optional<FolderChange> RecordingPlaces::check() {
  auto change = look(false);
  tell(change);
  return change;
}

std::optional<FolderChange> RecordingPlaces::check_now() {
  auto change = look(true);
  tell(change);
  return change;
}

std::optional<FolderChange> RecordingPlaces::look(bool at_once) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  if (!at_once && looked_ && now - *looked_ < interval_) return std::nullopt;
  looked_ = now;
  {
    auto& all = records();
    std::lock_guard records_lock(all.mutex);
    if (auto& record = all.records[record_]; record.unwritten) keep(record);
  }
  const fs::path from = current_.last_seen();
  const auto where = current_.locate();
  switch (where.fate) {
    case Fate::Here:
      // Moved into a folder whose own path cannot be stored, and put back where it was: told too.
      if (!where.renamed_from) return std::nullopt;
      brisel_core::log::warn(kTarget, "The meeting's folder was moved to a place whose name cannot be stored: it was put back");
      return FolderChange{FolderCause::Moved, from, where.path, false, where.renamed_from};
    case Fate::Moved:
      brisel_core::log::info(kTarget, "The meeting's folder was moved: the recording goes along");
      if (where.renamed_from) brisel_core::log::warn(kTarget, "The meeting's folder was given a name that cannot be stored: it was renamed to one that can");
      named(where.path);
      return FolderChange{FolderCause::Moved, from, where.path, false, where.renamed_from};
    case Fate::Removed: return relocate(FolderCause::Removed, from);
    case Fate::DiskRemoved: return relocate(FolderCause::DiskRemoved, from);
  }
  return std::nullopt;
}

std::optional<FolderChange> RecordingPlaces::write_failed(bool at_once) {
  {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    if (!at_once && probed_ && now - *probed_ < interval_) return std::nullopt;
    probed_ = now;
  }
  // Gone first: a folder that is no longer there cannot be written either.
  if (auto change = check_now()) return change;
  std::optional<FolderChange> change;
  {
    std::lock_guard lock(mutex_);
    int error = probe_writable(current_.via());
    if (error == ENOENT) {
      // The folder is there but its ".checkpoints" is not: made again in its place.
      const fs::path checkpoints = current_.via() / ".checkpoints";
      if (::mkdir(checkpoints.c_str(), 0777) == 0) brisel_core::log::warn(kTarget, "The meeting folder's checkpoints folder was gone: made again");
      error = probe_writable(current_.via());
    }
    if (is_unwritable(error)) change = relocate(FolderCause::Unwritable, current_.last_seen());
  }
  tell(change);
  return change;
}

std::optional<FolderChange> RecordingPlaces::relocate(FolderCause cause, const fs::path& from) {
  if (stranded_) return std::nullopt;
  // A folder moved to another disk is copied there and then removed, which its handle takes for a
  // removal; with a link left at its name (how a full disk is freed) that name leads to the copy.
  // The recording goes on there: one folder holds the whole meeting, where the user put it, and
  // the row, the held and per-source audio and every removal name that one folder.
  std::error_code ec;
  if (cause != FolderCause::Unwritable && own_copy_ && fs::is_directory(from, ec) && own_copy_(from)) {
    if (auto made = prepare(from, false)) {
      made->set_taken(taken_);
      FolderChange change{FolderCause::Moved, from, made->last_seen(), /*reopened=*/true};
      brisel_core::log::info(kTarget, "The meeting's folder was moved away with a link left at its name: the recording goes along");
      earlier_.push_back(std::exchange(current_, std::move(*made)));
      named(change.to);
      return change;
    }
  }
  std::optional<FolderHandle> next;
  int why = 0;
  if (cause != FolderCause::DiskRemoved) {
    if (auto made = beside(from, taken_)) {
      next.emplace(std::move(*made));
    } else {
      why = made.error();
    }
  }
  if (!next && data_dir_) {
    const fs::path held = brisel_core::recording::meeting_places::held_audio_dir(*data_dir_, from);
    fs::create_directories(held.parent_path(), ec);
    if (auto made = prepare(held, false)) {
      next.emplace(std::move(*made));
    } else {
      why = made.error();
    }
  }
  if (!next) {
    stranded_ = true;
    brisel_core::log::error(kTarget, "The meeting's folder was lost ({}) and no new folder could be made for the recording: {}", cause_name(cause), std::strerror(why));
    return std::nullopt;
  }
  next->set_taken(taken_);
  FolderChange change{cause, from, next->last_seen()};
  brisel_core::log::warn(kTarget, "The meeting's folder is lost ({}): the recording goes on in a new folder", cause_name(cause));
  earlier_.push_back(std::exchange(current_, std::move(*next)));
  relocations_.push_back(change);
  named(change.to);
  return change;
}

void RecordingPlaces::tell(const std::optional<FolderChange>& change) {
  if (!change) return;
  Listener listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener(*change);
}

}  // namespace app_lib::audio::recording_places
