#include "audio/recording/followed_record.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>

#include "audio/recording/incremental_saver.h"
#include "log/log.h"
#include "recording/atomic_file.h"
#include "recording/meeting_places.h"
#include "text/path_text.h"

namespace app_lib::audio::followed_record {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using incremental_saver::kTarget;

// One writer at a time in this process: each change reads the file, changes it and puts it back.
std::mutex& file_mutex() {
  static std::mutex instance;
  return instance;
}

std::optional<fs::path> path_of(const json& value) {
  if (!value.is_string()) return std::nullopt;
  auto path = brisel_core::text::path_from_text(value.get<std::string>());
  if (!path || !path->is_absolute()) return std::nullopt;
  return *path;
}

bool is_text(const fs::path& path) { return brisel_core::text::path_to_text(path).has_value(); }

std::vector<Entry> read_locked(const fs::path& file) {
  std::vector<Entry> out;
  // Only a file is the record (a folder at its name is not read as a damaged one).
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  const json document = json::parse(in, nullptr, false);
  if (!document.is_object() || !document.contains("recordings") || !document["recordings"].is_array()) {
    brisel_core::log::warn(kTarget, "The record of followed meeting folders cannot be read: it is left out");
    return out;
  }
  for (const auto& item : document["recordings"]) {
    if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) continue;
    const auto folder = item.contains("folder") ? path_of(item["folder"]) : std::nullopt;
    if (!folder) continue;
    Entry entry{item["id"].get<std::string>(), {}, *folder, std::nullopt};
    if (item.contains("seen") && item["seen"].is_number_integer()) {
      entry.seen = std::chrono::system_clock::time_point(std::chrono::seconds(item["seen"].get<std::int64_t>()));
    }
    if (item.contains("names") && item["names"].is_array()) {
      for (const auto& name : item["names"]) {
        if (auto path = path_of(name)) entry.names.push_back(*path);
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::string text_of(const std::vector<Entry>& entries) {
  json recordings = json::array();
  for (const auto& entry : entries) {
    json names = json::array();
    for (const auto& name : entry.names) names.push_back(name.native());
    json item{{"id", entry.id}, {"names", std::move(names)}, {"folder", entry.folder.native()}};
    if (entry.seen) item["seen"] = std::chrono::duration_cast<std::chrono::seconds>(entry.seen->time_since_epoch()).count();
    recordings.push_back(std::move(item));
  }
  return json{{"recordings", std::move(recordings)}}.dump(1);
}

// Puts `entries` in place of the record (none: the file goes); why the file does not hold them.
std::expected<void, std::string> write_locked(const fs::path& file, const std::vector<Entry>& entries) {
  std::error_code ec;
  if (entries.empty()) {
    if (fs::remove(file, ec)) (void)brisel_core::recording::atomic_file::flush_folder(file.parent_path());
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  namespace atomic_file = brisel_core::recording::atomic_file;
  return atomic_file::write_via(file, atomic_file::unique_temporary_for(file), text_of(entries));
}

// A record with fewer entries, where a new file has no room (a full disk): written over the old
// one's own bytes, which its truncation frees. Whether it was.
bool shrink_in_place(const fs::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool whole = done == text.size() && ::fsync(fd) == 0;
  return ::close(fd) == 0 && whole;
}

// The temporary files of the record's writes a kill cut off: they name what the record named.
void remove_cut_off_writes(const fs::path& file) {
  const std::string prefix = "." + file.filename().string() + ".";
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) fs::remove(it->path(), ec);
  }
}

}  // namespace

std::vector<Entry> read(const fs::path& data_dir) {
  std::lock_guard lock(file_mutex());
  return read_locked(data_dir / kFileName);
}

std::expected<void, std::string> put(const fs::path& data_dir, const Entry& entry) { return put_all(data_dir, {entry}); }

std::expected<void, std::string> put_all(const fs::path& data_dir, const std::vector<Entry>& given) {
  if (given.empty()) return {};
  std::string refused;
  std::vector<Entry> kept_all;
  for (const auto& entry : given) {
    // A folder the record could only name in a lossy form would be looked for where it is not.
    if (auto folder = brisel_core::text::path_to_text(entry.folder); !folder) {
      if (refused.empty()) refused = "the folder cannot be named: " + folder.error();
      continue;
    }
    Entry kept{entry.id, {}, entry.folder, entry.seen ? entry.seen : std::chrono::system_clock::now()};
    for (const auto& name : entry.names) {
      if (is_text(name)) kept.names.push_back(name);
    }
    kept_all.push_back(std::move(kept));
  }
  if (kept_all.empty()) return std::unexpected(refused);
  std::lock_guard lock(file_mutex());
  const fs::path file = data_dir / kFileName;
  auto entries = read_locked(file);
  std::map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < entries.size(); ++i) at.emplace(entries[i].id, i);
  for (auto& kept : kept_all) {
    if (const auto same = at.find(kept.id); same != at.end()) {
      entries[same->second] = std::move(kept);
    } else {
      at.emplace(kept.id, entries.size());
      entries.push_back(std::move(kept));
    }
  }
  if (auto written = write_locked(file, entries); !written) return written;
  if (!refused.empty()) return std::unexpected(refused);
  return {};
}

std::expected<std::size_t, std::string> drop(const fs::path& data_dir, const std::function<bool(const Entry&)>& which) {
  std::lock_guard lock(file_mutex());
  const fs::path file = data_dir / kFileName;
  remove_cut_off_writes(file);
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (!fs::exists(status) || fs::is_directory(status)) return 0;
  auto entries = read_locked(file);
  const auto before = entries.size();
  std::erase_if(entries, which);
  const auto dropped = before - entries.size();
  // An unreadable record names nobody the program can find: it goes too.
  if (dropped == 0 && !entries.empty()) return 0;
  const auto written = write_locked(file, entries);
  if (written) return dropped;
  brisel_core::log::warn(kTarget, "The record of followed meeting folders was not rewritten: {}", written.error());
  // What was dropped never stays on disk: with no room for a new file the old one is written over
  // with the rest, and when even that fails it goes whole (the recordings it named are found by
  // their first names only after a kill).
  if (shrink_in_place(file, text_of(entries))) return dropped;
  if (fs::remove(file, ec) || !fs::exists(fs::symlink_status(file, ec))) {
    brisel_core::log::warn(kTarget, "The record of followed meeting folders could not be rewritten: it was removed");
    (void)brisel_core::recording::atomic_file::flush_folder(data_dir);
    return dropped;
  }
  return std::unexpected("the record of followed meeting folders could not be rewritten or removed: " + ec.message());
}

namespace {

struct Spellings {
  fs::path wanted[2];
  explicit Spellings(const fs::path& folder) {
    std::error_code ec;
    const fs::path written = fs::absolute(folder, ec).lexically_normal();
    wanted[0] = brisel_core::recording::meeting_places::canonical_folder(folder);
    wanted[1] = written.has_filename() ? written : written.parent_path();
  }
  bool of(const Entry& entry) const {
    auto named = [&](const fs::path& name) { return std::find(std::begin(wanted), std::end(wanted), name) != std::end(wanted); };
    return named(entry.folder) || std::any_of(entry.names.begin(), entry.names.end(), named);
  }
};

}  // namespace

bool names(const Entry& entry, const fs::path& folder) { return Spellings(folder).of(entry); }

bool named_by_another(const std::vector<Entry>& entries, const fs::path& folder, const std::string& except) {
  const Spellings spellings(folder);
  return std::any_of(entries.begin(), entries.end(), [&](const Entry& entry) { return entry.id != except && spellings.of(entry); });
}

}  // namespace app_lib::audio::followed_record
