#include "settings/retention_set_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "log/log.h"
#include "recording/meeting_places.h"
#include "settings/retention_lock.h"
#include "text/uuid.h"

namespace brisel_core::settings::retention {
namespace fs = std::filesystem;
namespace places = recording::meeting_places;
namespace {

// A run's name: a UUID, 36 characters.
constexpr std::size_t kRunLength = 36;

// The runs under way in this process: what they set aside is theirs to finish.
struct LiveRuns {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;
};

LiveRuns& live_runs() {
  static LiveRuns runs;
  return runs;
}

bool live(std::string_view run) {
  auto& runs = live_runs();
  std::lock_guard lock(runs.mutex);
  return runs.names.contains(run);
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// A set-aside name taken apart: the run, and what follows it.
struct AsideName {
  std::string run;
  std::string rest;
};

std::optional<AsideName> parse(const std::string& name) {
  const std::size_t at = kSetAsidePrefix.size();
  if (!name.starts_with(kSetAsidePrefix) || name.size() <= at + kRunLength + 1 || name[at + kRunLength] != '-') return std::nullopt;
  return AsideName{name.substr(at, kRunLength), name.substr(at + kRunLength + 1)};
}

std::string aside_name(std::string_view run, std::string_view rest) { return fmt::format("{}{}-{}", kSetAsidePrefix, run, rest); }

// The name a meeting's set-aside places carry: its id when that is a plain name, else a hash of
// it (an id from an imported library may hold anything).
std::string meeting_key(std::string_view id) {
  const bool plain = !id.empty() && id.size() <= 96 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
  if (plain) return std::string(id);
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : id) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return fmt::format("id{:016x}", hash);
}

// A place's set-aside rest "<n>-<meeting key>": the key.
std::string key_of(const std::string& rest) {
  const auto dash = rest.find('-');
  return dash == std::string::npos ? std::string() : rest.substr(dash + 1);
}

// A rename that never replaces what is there.
bool rename_new(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Every entry of `folder` moved into `into`, none replacing another; then `folder` itself goes
// when it is empty.
bool merge_into(const fs::path& folder, const fs::path& into);

// Puts `from` back as `to`. When something has taken that name meanwhile (a new file of the
// meeting, held audio written since), a folder is merged into it and a file takes a name beside
// it, so that nothing of a held meeting is lost.
bool put_back(const fs::path& from, const fs::path& to) {
  if (rename_new(from, to)) return true;
  if (errno != EEXIST && errno != ENOTEMPTY) return false;
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(from, ec)) && fs::is_directory(fs::symlink_status(to, ec))) return merge_into(from, to);
  for (int n = 1; n < 1000; ++n) {
    const fs::path other = to.parent_path() / fmt::format("{}-kept-{}{}", to.stem().string(), n, to.extension().string());
    if (rename_new(from, other)) return true;
    if (errno != EEXIST && errno != ENOTEMPTY) return false;
  }
  return false;
}

bool merge_into(const fs::path& folder, const fs::path& into) {
  bool all = true;
  std::error_code ec;
  std::vector<fs::path> inside;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) inside.push_back(it->path());
  if (ec) return false;
  for (const auto& entry : inside) all = put_back(entry, into / entry.filename()) && all;
  ::rmdir(folder.c_str());
  return all;
}

// A meeting folder's audio set aside in it, and the name to put it back as.
struct FolderAside {
  fs::path file;
  fs::path folder;
  std::string original;
  std::string id;  // the run's own meeting, for its count; empty for what a run left
};

// A place beside a meeting's folder set aside in its root.
struct PlaceAside {
  fs::path place;
  bool held = false;  // in the root of held audio, else of per-source audio
  std::string key;
};

struct Settled {
  std::set<std::string> removed_ids;  // the run's own meetings whose folder audio went
  std::uint64_t put_back = 0;         // files and places put back
};

// The rows by their id, by the name their set-aside places carry, and by their folder (in its
// one spelling): looked up once each, so that the run's last step stays short in a large library.
struct Index {
  std::map<std::string_view, const Row*> id;
  std::map<std::string, const Row*> key;
  std::map<fs::path, std::vector<const Row*>> folder;
  const Row* by_key(const std::string& k) const {
    const auto it = key.find(k);
    return it == key.end() ? nullptr : it->second;
  }
  const std::vector<const Row*>& in(const fs::path& f) const {
    static const std::vector<const Row*> none;
    const auto it = folder.find(places::canonical_folder(f));
    return it == folder.end() ? none : it->second;
  }
  // Whether a meeting of that folder is held: its hold keeps the folder's audio.
  bool held_in(const fs::path& f) const {
    const auto& rows = in(f);
    return std::any_of(rows.begin(), rows.end(), [](const Row* row) { return row->held(); });
  }
};

Index index_of(const std::vector<Row>& rows) {
  Index index;
  for (const auto& row : rows) {
    index.id.emplace(row.id, &row);
    index.key.emplace(meeting_key(row.id), &row);
    if (const auto f = row.folder()) index.folder[places::canonical_folder(*f)].push_back(&row);
  }
  return index;
}

// The step over every meeting concerned, the holds read within it, put back or removed.
database::DbResult<Settled> settle(database::Pool& pool, const fs::path& data_dir, const std::vector<FolderAside>& files,
                                   const std::vector<PlaceAside>& beside) {
  auto read_rows = [&]() -> database::DbResult<std::vector<Row>> {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return folder_rows(**conn);
  };
  auto listed = read_rows();
  if (!listed) return std::unexpected(listed.error());
  // The step covers every meeting whose hold decides: the run's own, and those of each folder.
  std::vector<std::string> ids;
  {
    const auto index = index_of(*listed);
    auto cover = [&](const Row* row) {
      if (!row) return;
      ids.push_back(row->id);
      if (const auto f = row->folder()) {
        for (const Row* other : index.in(*f)) ids.push_back(other->id);
      }
    };
    for (const auto& aside : files) {
      for (const Row* row : index.in(aside.folder)) ids.push_back(row->id);
      if (const auto it = index.id.find(aside.id); it != index.id.end()) cover(it->second);
    }
    for (const auto& aside : beside) cover(index.by_key(aside.key));
  }
  Settled settled;
  std::vector<fs::path> garbage;         // places: folders the program made in its data folder
  std::vector<fs::path> garbage_files;   // a meeting folder's audio: files, or links to them
  std::set<std::string> left_over;
  {
    const auto step = REMOVAL.removal(std::move(ids));
    // Read again within the step: the holds as they are now decide.
    auto now = read_rows();
    if (!now) return std::unexpected(now.error());
    const auto by_id = index_of(*now);
    auto held_in = [&](const fs::path& folder) { return by_id.held_in(folder); };
    for (FolderAside aside : files) {
      // Where the run's own meeting's folder is now: one renamed (an erasure gives a folder a new
      // name within the meeting's step) took what was set aside with it.
      if (const auto it = by_id.id.find(aside.id); it != by_id.id.end()) {
        if (const auto folder = it->second->folder(); folder && !present(aside.file) && present(*folder / aside.file.filename())) {
          aside.file = *folder / aside.file.filename();
          aside.folder = *folder;
        }
      }
      if (!present(aside.file)) continue;
      if (!held_in(aside.folder)) {
        garbage_files.push_back(aside.file);
        if (!aside.id.empty()) settled.removed_ids.insert(aside.id);
      } else if (put_back(aside.file, aside.folder / aside.original)) {
        ++settled.put_back;
      } else {
        left_over.insert(quoted(aside.folder));
      }
    }
    for (const auto& aside : beside) {
      if (!present(aside.place)) continue;
      const Row* row = by_id.by_key(aside.key);
      const auto folder = row ? row->folder() : std::nullopt;
      if (!folder || !(row->held() || held_in(*folder))) {
        garbage.push_back(aside.place);
        continue;
      }
      const fs::path to = aside.held ? places::held_audio_dir(data_dir, *folder) : places::per_source_audio_dir(data_dir, *folder);
      if (put_back(aside.place, to)) {
        ++settled.put_back;
      } else {
        left_over.insert(quoted(*folder));
      }
    }
    // Still within the step: once it ends, an erasure may give a folder a new name, and what is
    // set aside in it would go along.
    for (const auto& path : garbage) {
      std::error_code ec;
      fs::remove_all(path, ec);
      if (ec) log::warn(kRetentionTarget, "retention: could not delete {}: {}", quoted(path), ec.message());
    }
    // Only audio files were ever set aside in a meeting folder: a folder of such a name there is
    // not one, and stays.
    for (const auto& path : garbage_files) {
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(path, ec))) continue;
      fs::remove(path, ec);
      if (ec) log::warn(kRetentionTarget, "retention: could not delete {}: {}", quoted(path), ec.message());
    }
  }
  for (const auto& folder : left_over) {
    log::warn(kRetentionTarget, "retention: audio of the held meeting in {} set aside could not be put back; it is kept for the next pass", folder);
  }
  return settled;
}

// The set-aside names in `folder` of runs not under way here.
std::vector<std::pair<fs::path, AsideName>> left_in(const fs::path& folder) {
  std::vector<std::pair<fs::path, AsideName>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = parse(it->path().filename().string());
    if (name && !live(name->run)) found.emplace_back(it->path(), std::move(*name));
  }
  return found;
}

}  // namespace

bool set_aside_name(const fs::path& name) { return parse(name.filename().string()).has_value(); }

void remove_set_aside_of(const std::string& meeting_id, const fs::path& folder, const fs::path& data_dir) {
  std::error_code ec;
  if (!folder.empty()) {
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (set_aside_name(it->path().filename()) && !it->is_directory(kind) && !kind) doomed.push_back(it->path());
    }
    for (const auto& file : doomed) fs::remove(file, ec);
  }
  if (data_dir.empty()) return;
  const std::string key = meeting_key(meeting_id);
  for (const fs::path& root : {places::held_audio_root(data_dir), places::per_source_audio_root(data_dir)}) {
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (const auto name = parse(it->path().filename().string()); name && key_of(name->rest) == key) doomed.push_back(it->path());
    }
    for (const auto& place : doomed) fs::remove_all(place, ec);
  }
}

AudioRemovalRun::AudioRemovalRun(database::Pool& pool, Roots roots, fs::path data_dir)
    : pool_(pool), roots_(std::move(roots)), data_dir_(std::move(data_dir)), name_(text::new_uuid_v4()) {
  auto& runs = live_runs();
  std::lock_guard lock(runs.mutex);
  runs.names.insert(name_);
}

AudioRemovalRun::~AudioRemovalRun() {
  if (!finished_) (void)finish();
}

std::size_t AudioRemovalRun::set_aside(const Row& row, const std::vector<fs::path>& other_folders) {
  Meeting meeting{row.id, {}, {}, {}};
  const auto folder = row.folder();
  if (!folder || !row.holds_its_own()) return 0;
  // By the one rule of which folders are the program's (own_folder), as delete_audio.
  if (const auto own = own_folder(*folder, roots_)) {
    meeting.folder = own->real;
    for (const auto& file : audio_files_in(own->real)) {
      const std::string original = file.filename().string();
      // Within its folder: the same disk, so a rename, never a copy, and no room is needed.
      if (!rename_new(file, own->real / aside_name(name_, original))) {
        log::warn(kRetentionTarget, "retention: could not delete {}: {}", quoted(file), std::strerror(errno));
        continue;
      }
      meeting.files.push_back(original);
    }
  }
  const std::string key = meeting_key(row.id);
  for (const auto& place : places::own_places_beside(data_dir_, *folder, other_folders)) {
    const fs::path to = place.parent_path() / aside_name(name_, fmt::format("{}-{}", meeting.places.size(), key));
    if (rename_new(place, to)) {
      meeting.places.push_back(to);
      continue;
    }
    std::error_code ec;
    fs::remove_all(place, ec);
    if (present(place)) log::warn(kRetentionTarget, "retention: could not delete the audio beside {}", quoted(*folder));
  }
  const std::size_t set = meeting.files.size();
  meetings_.push_back(std::move(meeting));
  return set;
}

std::uint64_t AudioRemovalRun::finish() {
  if (finished_) return 0;
  finished_ = true;
  std::vector<FolderAside> files;
  std::vector<PlaceAside> beside;
  for (const auto& meeting : meetings_) {
    for (const auto& original : meeting.files) {
      files.push_back({meeting.folder / aside_name(name_, original), meeting.folder, original, meeting.id});
    }
    for (const auto& place : meeting.places) {
      beside.push_back({place, place.parent_path() == places::held_audio_root(data_dir_), meeting_key(meeting.id)});
    }
  }
  std::uint64_t removed = 0;
  if (!files.empty() || !beside.empty()) {
    auto settled = settle(pool_, data_dir_, files, beside);
    if (!settled) {
      log::warn(kRetentionTarget, "retention: the audio this run set aside is left for the next pass: {}", settled.error().display());
    } else {
      removed = settled->removed_ids.size();
    }
  }
  auto& runs = live_runs();
  std::lock_guard lock(runs.mutex);
  runs.names.erase(name_);
  return removed;
}

database::DbResult<std::uint64_t> finish_left_aside(database::Pool& pool, const fs::path& data_dir, LeftAside left) {
  if (left == LeftAside::Leave) return 0;
  std::vector<Row> rows;
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto listed = folder_rows(**conn);
    if (!listed) return std::unexpected(listed.error());
    rows = std::move(*listed);
  }
  std::vector<FolderAside> files;
  std::set<fs::path> looked;
  for (const auto& row : rows) {
    const auto folder = row.folder();
    if (!folder) continue;
    const fs::path real = places::canonical_folder(*folder);
    if (!looked.insert(real).second) continue;
    for (auto& [file, name] : left_in(real)) {
      // Only audio files are set aside in a meeting folder.
      std::error_code ec;
      if (!fs::is_directory(fs::symlink_status(file, ec))) files.push_back({file, real, std::move(name.rest), {}});
    }
  }
  std::vector<PlaceAside> beside;
  if (!data_dir.empty()) {
    for (const bool held : {true, false}) {
      for (auto& [place, name] : left_in(held ? places::held_audio_root(data_dir) : places::per_source_audio_root(data_dir))) {
        beside.push_back({place, held, key_of(name.rest)});
      }
    }
  }
  if (files.empty() && beside.empty()) return 0;
  auto settled = settle(pool, data_dir, files, beside);
  if (!settled) return std::unexpected(settled.error());
  if (settled->put_back > 0) {
    log::info(kRetentionTarget, "retention: {} files or places of audio a cut-off removal had set aside were put back for held meetings", settled->put_back);
  }
  return settled->put_back;
}

}  // namespace brisel_core::settings::retention
