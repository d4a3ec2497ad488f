#include "recording/metadata_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "recording/atomic_file.h"

namespace brisel_core::recording::metadata_file {

namespace {

// One mutex per folder for as long as someone holds or waits for it.
std::shared_ptr<std::mutex> folder_mutex(const std::filesystem::path& folder) {
  // The registry holds weak pointers, so a mutex lives exactly as long as some caller keeps the
  // returned shared pointer.
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  // Different spellings of one folder, such as "a/../b" and "b", must end in the same key, or two
  // writers would lock different mutexes. The weak form also accepts a path whose last parts do
  // not exist yet.
  auto key = std::filesystem::weakly_canonical(folder, ec);
  if (ec) key = std::filesystem::absolute(folder, ec);
  const std::string name = key.lexically_normal().string();
  std::lock_guard lock(registry_mutex);
  // Dropping expired entries on each call keeps the map from growing with every folder ever used.
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  auto& slot = registry[name];
  // Null for a slot just inserted, and also for one whose last holder let go after the sweep
  // above, since holders release without taking the registry lock.
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<std::mutex>();
    slot = mutex;
  }
  return mutex;
}

// The file's text, read as a file this program wrote: a regular file of at most kMaxBytes, never
// through a link at its own name, and opened without waiting. Every folder the start looks at is
// read so, the user's and garbage ones too: a FIFO, a device or a link to one under that name
// would hold the start (or fill the memory) for good.
std::expected<std::string, Found> file_text(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno == ENOENT ? Found::Missing : Found::Unreadable);
  struct stat info {};
  std::string text;
  bool whole = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= static_cast<off_t>(kMaxBytes);
  if (whole) {
    // Read to the end, bounded: the file may have grown since fstat.
    char buffer[64 * 1024];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxBytes) {
        whole = false;
        break;
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!whole) return std::unexpected(Found::Unreadable);
  return text;
}

// The file as it is on disk, and what that is.
std::pair<nlohmann::ordered_json, Found> load(const std::filesystem::path& folder) {
  const auto text = file_text(folder / kMetadataFile);
  if (!text) return {nullptr, text.error()};
  auto value = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (value.is_discarded()) return {nullptr, Found::Unreadable};
  const Found found = value.is_object() ? Found::Object : Found::OtherValue;
  return {std::move(value), found};
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> read(const std::filesystem::path& folder) {
  auto [value, found] = load(folder);
  if (found == Found::Missing || found == Found::Unreadable) return std::unexpected(std::string("metadata.json could not be read"));
  if (found != Found::Object) return std::unexpected(std::string("metadata.json is not a JSON object"));
  return std::move(value);
}

std::expected<void, std::string> update_found(
    const std::filesystem::path& folder, const std::function<std::expected<void, std::string>(nlohmann::ordered_json&, Found)>& change) {
  // Declared before the guard so that it is destroyed after it; the mutex must outlive its own
  // unlocking.
  const auto mutex = folder_mutex(folder);
  std::lock_guard lock(*mutex);
  auto [value, found] = load(folder);
  if (auto changed = change(value, found); !changed) return changed;
  std::string text;
  try {
    // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw
    // and the whole change would be lost.
    text = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  const auto file = folder / kMetadataFile;
  return atomic_file::write_via(file, atomic_file::unique_temporary_for(file), text);
}

std::expected<void, std::string> update(const std::filesystem::path& folder,
                                        const std::function<std::expected<void, std::string>(nlohmann::ordered_json&)>& change) {
  return update_found(folder, [&](nlohmann::ordered_json& value, Found found) {
    // The callback can set keys at once, without checking the type, because null and other values
    // are swapped for an object first.
    if (found != Found::Object) value = nlohmann::ordered_json::object();
    return change(value);
  });
}

void with_lock(const std::filesystem::path& folder, const std::function<void()>& work) {
  const auto mutex = folder_mutex(folder);
  std::lock_guard lock(*mutex);
  work();
}

nlohmann::ordered_json with_sorted_keys(const nlohmann::ordered_json& value) {
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(with_sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  // The map does the sorting and holds pointers into `value`, so no subtree is copied just to
  // order the keys. Arrays keep their order and only their items are sorted:
  // {"b":1,"a":[{"d":2,"c":3}]} becomes {"a":[{"c":3,"d":2}],"b":1}.
  std::map<std::string, const nlohmann::ordered_json*> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.emplace(it.key(), &it.value());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, item] : keys) out[key] = with_sorted_keys(*item);
  return out;
}

std::optional<std::string> recording_of(const std::filesystem::path& folder) {
  const auto found = read(folder);
  if (!found) return std::nullopt;
  const auto it = found->find(kRecordingKey);
  if (it == found->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool pieces_are_of(const std::filesystem::path& folder, const std::optional<std::string>& recording) {
  const auto pieces = recording_of(folder);
  return !pieces || (recording && *recording == *pieces);
}

}  // namespace brisel_core::recording::metadata_file
