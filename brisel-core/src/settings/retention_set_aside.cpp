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

// The kinds of place beside a folder, as their set-aside names begin.
constexpr std::string_view kHeld = "held-";
constexpr std::string_view kPerSource = "per-source-";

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

// The name a meeting's set-aside places take under the run's folder: its id when that is a plain
// name, else a hash of it (an id from an imported library may hold anything).
std::string meeting_key(std::string_view id) {
  const bool plain = !id.empty() && id.size() <= 96 && id != "." && id != ".." &&
                     std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; });
  if (plain) return std::string(id);
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : id) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return fmt::format("id-{:016x}", hash);
}

// A rename that never replaces what is there.
bool rename_new(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Puts `from` back as `to`; when something has taken that name meanwhile (a new file of the
// meeting), under a name beside it, so that nothing of a held meeting is lost.
bool put_back(const fs::path& from, const fs::path& to) {
  if (rename_new(from, to)) return true;
  if (errno != EEXIST && errno != ENOTEMPTY) return false;
  for (int n = 1; n < 1000; ++n) {
    const fs::path other = to.parent_path() / fmt::format("{}-kept-{}{}", to.stem().string(), n, to.extension().string());
    if (rename_new(from, other)) return true;
    if (errno != EEXIST && errno != ENOTEMPTY) return false;
  }
  return false;
}

// Every entry of `folder` moved into `into`; then `folder` itself goes when it is empty.
bool put_back_entries(const fs::path& folder, const fs::path& into) {
  bool all = true;
  std::error_code ec;
  std::vector<fs::path> inside;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) inside.push_back(it->path());
  if (ec) return false;
  for (const auto& entry : inside) all = put_back(entry, into / entry.filename()) && all;
  ::rmdir(folder.c_str());
  return all;
}

// One meeting's folder of set-aside audio in its meeting folder, and the meeting folder it belongs in.
struct FolderAside {
  fs::path dir;
  fs::path folder;
  std::string id;  // the run's own meeting, for its count; empty for what a run left
};

// One meeting's places set aside under the data folder.
struct DataAside {
  fs::path dir;
  std::string key;
};

struct Settled {
  std::set<std::string> removed_ids;  // the run's own meetings whose folder audio went
  std::uint64_t put_back = 0;  // folders of audio, or of places beside a folder, put back
};

// The step over every meeting concerned, the holds read within it, put back or removed.
database::DbResult<Settled> settle(database::Pool& pool, const fs::path& data_dir, const std::vector<FolderAside>& folders,
                                   const std::vector<DataAside>& data) {
  auto read_rows = [&]() -> database::DbResult<std::vector<Row>> {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return folder_rows(**conn);
  };
  auto listed = read_rows();
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> ids;
  {
    const FolderUsers users(*listed);
    for (const auto& aside : folders) {
      for (const Row* row : users.of(aside.folder, "", /*nested=*/true)) ids.push_back(row->id);
    }
    for (const auto& aside : data) {
      for (const auto& row : *listed) {
        if (meeting_key(row.id) != aside.key) continue;
        for (auto& id : step_ids(row, users)) ids.push_back(std::move(id));
      }
    }
  }
  Settled settled;
  std::vector<fs::path> garbage;
  {
    const auto step = REMOVAL.removal(std::move(ids));
    // Read again within the step: the holds as they are now decide.
    auto now = read_rows();
    if (!now) return std::unexpected(now.error());
    const FolderUsers users(*now);
    auto held_in = [&](const fs::path& folder) {
      const auto of = users.of(folder, "", /*nested=*/false);
      return std::any_of(of.begin(), of.end(), [](const Row* row) { return row->held(); });
    };
    for (const auto& aside : folders) {
      if (!present(aside.dir)) continue;
      if (held_in(aside.folder)) {
        if (put_back_entries(aside.dir, aside.folder)) {
          ++settled.put_back;
        } else {
          log::warn(kRetentionTarget, "retention: the audio set aside in {} could not all be put back; it stays there for the next pass",
                    quoted(aside.folder));
        }
      } else {
        garbage.push_back(aside.dir);
        if (!aside.id.empty()) settled.removed_ids.insert(aside.id);
      }
    }
    for (const auto& aside : data) {
      if (!present(aside.dir)) continue;
      const auto row = std::find_if(now->begin(), now->end(), [&](const Row& r) { return meeting_key(r.id) == aside.key; });
      const auto folder = row != now->end() ? row->folder() : std::nullopt;
      if (!folder || !(row->held() || held_in(*folder))) {
        garbage.push_back(aside.dir);
        continue;
      }
      bool all = true;
      std::error_code ec;
      std::vector<fs::path> kinds;
      for (fs::directory_iterator it(aside.dir, ec), end; !ec && it != end; it.increment(ec)) kinds.push_back(it->path());
      for (const auto& kind : kinds) {
        const std::string name = kind.filename().string();
        const fs::path to = name.starts_with(kHeld) ? places::held_audio_dir(data_dir, *folder) : places::per_source_audio_dir(data_dir, *folder);
        fs::create_directories(to.parent_path(), ec);
        const bool back = present(to) ? put_back_entries(kind, to) : rename_new(kind, to);
        all = back && all;
      }
      ::rmdir(aside.dir.c_str());
      if (!all) log::warn(kRetentionTarget, "retention: the held audio of meeting {} set aside could not all be put back; it stays for the next pass", row->id);
      ++settled.put_back;
    }
  }
  // Decided: no hold can reach these any more, and nothing else reads them.
  for (const auto& dir : garbage) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) log::warn(kRetentionTarget, "retention: could not delete {}: {}", quoted(dir), ec.message());
  }
  return settled;
}

// Removes the folders of runs under the data folder that are left empty.
void remove_empty_runs(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path root = set_aside_root(data_dir);
  std::vector<fs::path> runs;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) runs.push_back(it->path());
  for (const auto& run : runs) {
    if (!live(run.filename().native())) ::rmdir(run.c_str());
  }
  ::rmdir(root.c_str());
}

}  // namespace

bool set_aside_name(const fs::path& name) {
  const std::string& text = name.native();
  return text.size() > kSetAsidePrefix.size() && text.starts_with(kSetAsidePrefix);
}

fs::path set_aside_root(const fs::path& data_dir) { return data_dir / "audio-set-aside"; }

void remove_set_aside_of(const std::string& meeting_id, const fs::path& folder, const fs::path& data_dir) {
  std::error_code ec;
  if (!folder.empty()) {
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (set_aside_name(it->path().filename()) && it->is_directory(ec)) doomed.push_back(it->path());
    }
    for (const auto& dir : doomed) fs::remove_all(dir, ec);
  }
  if (data_dir.empty()) return;
  const std::string key = meeting_key(meeting_id);
  for (fs::directory_iterator it(set_aside_root(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;
    fs::remove_all(it->path() / key, gone);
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
  Meeting meeting{row.id, {}, 0};
  const auto folder = row.folder();
  if (!folder) return 0;
  if (const auto resolved = resolved_inside(*folder, roots_)) {
    meeting.folder = *resolved;
    const auto files = audio_files_in(*resolved);
    if (!files.empty()) {
      const fs::path aside = *resolved / (std::string(kSetAsidePrefix) + name_);
      std::error_code ec;
      fs::create_directory(aside, ec);
      for (const auto& file : files) {
        // Within the folder: the same disk, so a rename, never a copy.
        if (ec || !rename_new(file, aside / file.filename())) {
          const std::string why = ec ? ec.message() : std::string(std::strerror(errno));
          log::warn(kRetentionTarget, "retention: could not delete {}: {}", quoted(file), why);
          continue;
        }
        ++meeting.files;
      }
      if (meeting.files == 0) ::rmdir(aside.c_str());
    }
  }
  if (!data_dir_.empty()) {
    const fs::path into = set_aside_root(data_dir_) / name_ / meeting_key(row.id);
    int k = 0;
    for (const auto& place : places::own_places_beside(data_dir_, *folder, other_folders)) {
      const bool held = place.parent_path() == places::held_audio_root(data_dir_);
      std::error_code ec;
      fs::create_directories(into, ec);
      if (!ec && rename_new(place, into / fmt::format("{}{}", held ? kHeld : kPerSource, k++))) continue;
      // Another disk under the data folder: removed now, as before runs set anything aside.
      fs::remove_all(place, ec);
      if (present(place)) log::warn(kRetentionTarget, "retention: could not delete the audio beside {}", quoted(*folder));
    }
  }
  meetings_.push_back(std::move(meeting));
  return meetings_.back().files;
}

std::uint64_t AudioRemovalRun::finish() {
  if (finished_) return 0;
  finished_ = true;
  std::vector<FolderAside> folders;
  std::vector<DataAside> data;
  const std::string dir_name = std::string(kSetAsidePrefix) + name_;
  // Where the meeting's folder is now: a folder renamed meanwhile took what was set aside with it.
  std::map<std::string, fs::path> now;
  if (auto conn = pool_.acquire()) {
    if (auto rows = folder_rows(**conn)) {
      for (const auto& row : *rows) {
        if (auto folder = row.folder()) now.emplace(row.id, std::move(*folder));
      }
    }
  }
  for (const auto& meeting : meetings_) {
    if (meeting.files > 0) {
      fs::path folder = meeting.folder;
      if (const auto it = now.find(meeting.id); it != now.end() && present(it->second / dir_name)) folder = it->second;
      folders.push_back({folder / dir_name, folder, meeting.id});
    }
    if (!data_dir_.empty()) {
      const fs::path dir = set_aside_root(data_dir_) / name_ / meeting_key(meeting.id);
      if (present(dir)) data.push_back({dir, meeting_key(meeting.id)});
    }
  }
  std::uint64_t removed = 0;
  if (!folders.empty() || !data.empty()) {
    auto settled = settle(pool_, data_dir_, folders, data);
    if (!settled) {
      log::warn(kRetentionTarget, "retention: the audio this run set aside is left for the next pass: {}", settled.error().display());
    } else {
      removed = settled->removed_ids.size();
    }
  }
  {
    auto& runs = live_runs();
    std::lock_guard lock(runs.mutex);
    runs.names.erase(name_);
  }
  if (!data_dir_.empty()) remove_empty_runs(data_dir_);
  return removed;
}

database::DbResult<std::uint64_t> finish_left_aside(database::Pool& pool, const fs::path& data_dir) {
  std::vector<Row> rows;
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto listed = folder_rows(**conn);
    if (!listed) return std::unexpected(listed.error());
    rows = std::move(*listed);
  }
  std::vector<FolderAside> folders;
  std::set<fs::path> looked;
  for (const auto& row : rows) {
    const auto folder = row.folder();
    if (!folder) continue;
    const fs::path real = places::canonical_folder(*folder);
    if (!looked.insert(real).second) continue;
    std::error_code ec;
    for (fs::directory_iterator it(real, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!set_aside_name(name) || live(std::string_view(name).substr(kSetAsidePrefix.size()))) continue;
      std::error_code kind;
      if (it->is_directory(kind) && !it->is_symlink(kind)) folders.push_back({it->path(), real, {}});
    }
  }
  std::vector<DataAside> data;
  if (!data_dir.empty()) {
    std::error_code ec;
    for (fs::directory_iterator run(set_aside_root(data_dir), ec), end; !ec && run != end; run.increment(ec)) {
      if (live(run->path().filename().native())) continue;
      std::error_code inner;
      for (fs::directory_iterator it(run->path(), inner); !inner && it != end; it.increment(inner)) {
        data.push_back({it->path(), it->path().filename().string()});
      }
    }
  }
  if (folders.empty() && data.empty()) return 0;
  auto settled = settle(pool, data_dir, folders, data);
  if (!data_dir.empty()) remove_empty_runs(data_dir);
  if (!settled) return std::unexpected(settled.error());
  if (settled->put_back > 0) {
    log::info(kRetentionTarget, "retention: {} sets of audio a cut-off removal had set aside were put back for held meetings", settled->put_back);
  }
  return settled->put_back;
}

}  // namespace brisel_core::settings::retention
