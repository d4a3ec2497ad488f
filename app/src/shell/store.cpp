/*
 * Keeps one JSON object per settings file in memory and writes the whole of it back on each
 * change. A load sorts the file into missing, parsed, damaged or unreadable, and that outcome,
 * held beside the data under the store's mutex, decides whether later changes are let through. A
 * change passes writable_locked, edits data_, then reaches the disk through save_locked and
 * write_file_atomically. The helpers ending in _locked expect the caller to hold the mutex, which
 * is not recursive. The unreadable verdict is also looked up in app_notices by path, so it
 * outlasts a reload.
 */
#include "shell/store.h"

#include "database/date_time.h"
#include "log/log.h"
#include "shell/app_notices.h"
#include "recording/atomic_file.h"
#include "text/path_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace app_lib::shell {
namespace fs = std::filesystem;

std::expected<void, std::string> write_file_atomically(const fs::path& file, std::string_view text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("could not create " + file.parent_path().string() + ": " + ec.message());
  fs::path tmp = file;
  // The random number keeps two saves of one file from sharing a temporary. The name, such as
  // "settings.json.tmp-12345", must keep the form remove_store_leftovers looks for.
  tmp += ".tmp-" + std::to_string(std::random_device{}());
  if (auto written = brisel_core::recording::atomic_file::write_temporary(tmp, text); !written) {
    return std::unexpected("could not write " + file.string() + ": " + written.error());
  }
  // On the disk with its folder before it counts: after a power cut the file is the old or the
  // new text, never an empty one.
  if (auto placed = brisel_core::recording::atomic_file::put_in_place(tmp, file); !placed) {
    // The outcome of this removal is ignored: the caller needs the reason the placing failed.
    fs::remove(tmp, ec);
    return std::unexpected("could not replace " + file.string() + ": " + placed.error().message());
  }
  return {};
}

namespace {

constexpr char kStoreTarget[] = "app_lib::shell::store";

}  // namespace

std::expected<std::string, std::string> read_settings_file(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; such a pipe then reads as
  // empty. O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal cut the read short before it gave any bytes, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(error)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

namespace {

std::optional<std::string> read_whole(const fs::path& file) {
  auto text = read_settings_file(file);
  // Drops the reason; callers here only need to know whether there are bytes to compare or copy.
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A kept copy of `file` beside it that holds `bytes`; nothing when there is none.
std::optional<fs::path> kept_copy_holding(const fs::path& file, const std::string& bytes) {
  // For "settings.json" this matches "settings-damaged-<anything>.json" in the same folder. A
  // folder that cannot be listed ends the loop at once and counts as holding no copy.
  const std::string prefix = file.stem().string() + "-damaged-";
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || it->path().extension() != file.extension()) continue;
    std::error_code size_ec;
    // Comparing sizes first spares reading copies of another length.
    if (fs::file_size(it->path(), size_ec) != bytes.size() || size_ec) continue;
    // A copy that cannot be read gives an empty optional, which never equals the bytes, so it is
    // passed over.
    if (read_whole(it->path()) == bytes) return it->path();
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> keep_damaged_copy(const fs::path& file, std::string_view why) {
  const auto bytes = read_whole(file);
  if (!bytes) {
    brisel_core::log::error(kStoreTarget, "The settings file {} is damaged ({}) and cannot be read to keep a copy of it", file.string(), why);
    return std::nullopt;
  }
  // Without this, each start or reload that meets the same damaged file would add one more copy.
  if (auto kept = kept_copy_holding(file, *bytes)) {
    brisel_core::log::warn(kStoreTarget, "The settings file {} is damaged ({}); it is kept as found in {}", file.string(), why, kept->string());
    return kept;
  }
  const std::string stem = file.stem().string() + "-damaged-" + brisel_core::database::utc_file_stamp();
  fs::path copy = file.parent_path() / (stem + file.extension().string());
  // Another damaged text kept in the same second keeps its own copy.
  std::error_code ec;
  // Numbering starts at 2, giving "<stem>-damaged-<stamp>-2.json" after the plain name.
  // symlink_status does not follow links, so a dangling link also counts as a name already taken.
  for (int n = 2; fs::exists(fs::symlink_status(copy, ec)); ++n) copy = file.parent_path() / (stem + "-" + std::to_string(n) + file.extension().string());
  if (auto copied = brisel_core::recording::atomic_file::copy_into_place(file, copy); !copied) {
    brisel_core::log::error(kStoreTarget, "The settings file {} is damaged ({}), and no copy of it could be kept: {}", file.string(), why,
                            copied.error().message());
    return std::nullopt;
  }
  brisel_core::log::warn(kStoreTarget, "The settings file {} is damaged ({}); it is kept as found in {}", file.string(), why, copy.string());
  return copy;
}

Store::Store(fs::path file) : file_(std::move(file)) { reload(); }

std::string unreadable_settings_notice(const fs::path& file, const std::string& why) {
  return "Brisel cannot read its settings file " + file.string() + " (" + why +
         "), so the settings saved in it are not used now and nothing is saved to it until Brisel is started again with the file readable: "
         "changes made meanwhile are not kept. A file left behind by running Brisel with sudo belongs to root; give it back to your user, "
         "or remove it to start from the defaults.";
}

// Asks by path and not by Store, so the answer is the same for every reader of the file and stays
// true after a later read succeeds.
bool unreadable_this_run(const fs::path& file) { return app_notices::was_told(app_notices::kSettingsUnreadable, file.string()); }

std::string unreadable_refusal(const fs::path& file, const std::string& why) {
  if (!why.empty()) {
    return "the settings file " + file.string() + " cannot be read (" + why + "): nothing is saved to it, so that the settings it holds are kept";
  }
  return "the settings file " + file.string() +
         " could not be read earlier in this run: nothing is saved to it until Brisel is started again, so that the settings it holds are "
         "not replaced by the defaults shown meanwhile";
}

void tell_unreadable(const fs::path& file, const std::string& why) {
  const bool first = app_notices::tell({.kind = std::string(app_notices::kSettingsUnreadable),
                                        .about = file.string(),
                                        .title = "A settings file cannot be read",
                                        .text = unreadable_settings_notice(file, why)});
  // The log follows the notice: a repeat for the same file, as when each refused change reads it
  // again, adds no further line.
  if (first) {
    brisel_core::log::warn(kStoreTarget, "The settings file {} cannot be read ({}); its settings are not used, and nothing is saved over it",
                           file.string(), why);
  }
}

void Store::reload() {
  std::lock_guard lock(mutex_);
  read_locked();
}

// Works the outcome out in locals and assigns all three fields at the end, so each read fully
// replaces the verdict of the one before.
void Store::read_locked() {
  nlohmann::json data = nlohmann::json::object();
  bool damaged = false;
  bool unkept = false;
  std::optional<std::string> unreadable;
  std::error_code ec;
  // Does not follow links: a link to a missing target counts as a file that is there, fails to
  // open and becomes unreadable, where following it would give an empty store open to saves.
  const auto status = fs::symlink_status(file_, ec);
  // Not found is the one error that means an empty store. With any other, such as a folder that
  // may not be searched, a file may well be there, so it counts as unreadable.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    unreadable = ec.message();
  } else if (fs::exists(status)) {
    auto text = read_settings_file(file_);
    if (!text) {
      unreadable = text.error();
    } else {
      // With exceptions off, text that is not JSON gives a discarded value, which is not an object
      // either, so both kinds of damage take the same branch.
      auto parsed = nlohmann::json::parse(*text, nullptr, false);
      if (parsed.is_object()) {
        data = std::move(parsed);
      } else {
        damaged = true;
        // Its text is replaced by the next save only once a copy of it is kept: without one (a
        // full disk) it takes no save, as an unreadable file takes none, and the copy is tried
        // again at the next change. What holds no text (an empty file, a pipe) loses none.
        if (!keep_damaged_copy(file_, text->empty() ? "it is empty" : parsed.is_discarded() ? "it is not JSON" : "it is not a JSON object") &&
            !text->empty()) {
          unkept = true;
        }
      }
    }
  }
  // A file that is there but does not read holds settings all the same: they are not replaced by
  // what this run saves, and the defaults answer meanwhile.
  if (unreadable) tell_unreadable(file_, *unreadable);
  data_ = std::move(data);
  damaged_ = damaged;
  unreadable_ = std::move(unreadable);
  // Borrows the unreadable state so that writable_locked refuses changes and reads the file again.
  // As tell_unreadable is not called for it, the refusal can end: the change that gets the copy
  // kept is still refused, and the next one goes through.
  if (unkept) unreadable_ = std::string(kDamagedNotKept);
}

std::expected<void, std::string> Store::writable_locked() {
  // Both tests are needed: unreadable_ speaks for the last read only, and a good read clears it,
  // while unreadable_this_run still holds.
  if (!unreadable_ && !unreadable_this_run(file_)) return {};
  // Readable again (its owner or mode put right): its settings answer from now on, but the change
  // asked was made from the defaults shown meanwhile.
  if (unreadable_) read_locked();
  // Refuses even when the read just succeeded. The reason is then empty, which selects the wording
  // about an earlier failure in this run.
  return std::unexpected(unreadable_refusal(file_, unreadable_.value_or("")));
}

bool Store::found_damaged() const {
  std::lock_guard lock(mutex_);
  return damaged_;
}

bool Store::unreadable() const {
  std::lock_guard lock(mutex_);
  return unreadable_.has_value();
}

void Store::keep_damaged(std::string_view why) {
  std::lock_guard lock(mutex_);
  // Marks the store damaged without touching its data; the next read of the file sets the flag
  // afresh.
  damaged_ = true;
  (void)keep_damaged_copy(file_, why);
}

std::optional<nlohmann::json> Store::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller's value is unaffected by later changes.
  return *it;
}

bool Store::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return data_.contains(key);
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, _] : data_.items()) out.push_back(key);
  return out;
}

nlohmann::json Store::entries() const {
  std::lock_guard lock(mutex_);
  return data_;
}

std::expected<void, std::string> Store::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  // Comes before any edit, because writable_locked may read the file again and replace data_.
  if (auto writable = writable_locked(); !writable) return writable;
  // A change that cannot be saved is undone, so what readers see is what the file holds.
  std::optional<nlohmann::json> before;
  // Stays empty for a new key, which tells the undo below to remove the key instead of restoring
  // an old value.
  if (auto it = data_.find(key); it != data_.end()) before = *it;
  data_[key] = std::move(value);
  auto saved = save_locked();
  if (!saved) {
    if (before) {
      data_[key] = std::move(*before);
    } else {
      data_.erase(key);
    }
  }
  return saved;
}

std::expected<bool, std::string> Store::erase(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto writable = writable_locked(); !writable) return std::unexpected(writable.error());
  // An absent key answers false and writes nothing.
  if (data_.erase(key) == 0) return false;
  if (auto saved = save_locked(); !saved) return std::unexpected(saved.error());
  return true;
}

std::expected<void, std::string> Store::clear() {
  std::lock_guard lock(mutex_);
  if (auto writable = writable_locked(); !writable) return writable;
  // The file stays in place and holds an empty object, "{}".
  data_ = nlohmann::json::object();
  return save_locked();
}

std::expected<void, std::string> Store::save_locked() const {
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw out of the save.
  return write_file_atomically(file_, data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

void remove_store_leftovers(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Only what write_file_atomically names its temporary files: "<name>.json.tmp-<digits>".
    const std::string name = it->path().filename().string();
    const auto at = name.rfind(".json.tmp-");
    // At position 0 there is no store name before the marker, so the file is not one of ours.
    if (at == std::string::npos || at == 0) continue;
    // 10 is the length of ".json.tmp-". In "settings.json.tmp-123" the marker is at 8, so the
    // digits start at 18.
    const std::string digits = name.substr(at + 10);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code kind;
    // Leaves folders and links alone, even when their names fit.
    if (!fs::is_regular_file(fs::symlink_status(it->path(), kind))) continue;
    if (std::error_code gone; fs::remove(it->path(), gone)) {
      brisel_core::log::info(kStoreTarget, "Removed {}, left by a settings save that was cut off", name);
    }
  }
}

std::expected<std::shared_ptr<Store>, std::string> Stores::open(const std::string& name) {
  auto relative = brisel_core::text::relative_path_from_text(name);
  if (!relative || relative->extension() != ".json" || relative->stem().empty()) {
    const std::string why = relative ? "expected a .json file name" : relative.error();
    // Quoting the name as JSON escapes control characters, so the message stays on one line
    // whatever was asked for.
    return std::unexpected("invalid store path " + nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                           ": " + why);
  }
  if (!folder_) return std::unexpected("the store " + relative->string() + " cannot be opened: " + folder_.error());
  const std::string key = relative->string();
  std::lock_guard lock(mutex_);
  // The lock is held from lookup to creation, so two callers cannot each make a Store for one file
  // and save their whole contents over each other's. The entry stays for the life of this object.
  auto& store = open_[key];
  if (!store) store = std::make_shared<Store>(*folder_ / *relative);
  return store;
}

}  // namespace app_lib::shell
