// The JSON key-value store: small files of one JSON object each in the application data folder,
// shared by the back end (preferences) and the pages (through the "store" plugin). Every change
// is written at once through a temporary file and a rename.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::shell {

class Store {
 public:
  // Reads the file; a missing one gives an empty store. A file that is not one JSON object
  // (truncated, garbage, an array, empty) gives an empty store too, but is kept first as it was
  // found beside itself (keep_damaged_copy), and the log says it was damaged. A file that is there
  // but cannot be read (another user's, mode 000, a read error) gives an empty store whose every
  // change is refused, so the file is never replaced; the user is told once (app_notices). Once
  // it reads again, its settings answer, but changes stay refused for the rest of the run: what
  // the run showed and sends back was made from the defaults (unreadable_this_run).
  explicit Store(std::filesystem::path file);

  const std::filesystem::path& path() const { return file_; }

  std::optional<nlohmann::json> get(const std::string& key) const;
  bool has(const std::string& key) const;
  std::vector<std::string> keys() const;
  nlohmann::json entries() const;

  // Each change saves the whole store; the error text says why the file could not be written, or
  // that it cannot be read and so is not written.
  std::expected<void, std::string> set(const std::string& key, nlohmann::json value);
  std::expected<bool, std::string> erase(const std::string& key);
  std::expected<void, std::string> clear();

  // Reads the file again, dropping what is held in memory.
  void reload();

  // Whether the file was found damaged when last read, or a reader said a value of it was.
  bool found_damaged() const;
  // Whether the file was there and could not be read when last read.
  bool unreadable() const;
  // For a reader whose value does not read (wrong types): keeps the file as it is now beside
  // itself before the reader's defaults are saved over it, and logs `why`.
  void keep_damaged(std::string_view why);

 private:
  std::expected<void, std::string> save_locked() const;
  void read_locked();
  // Nothing when the file may be written: it read, or reads now.
  std::expected<void, std::string> writable_locked();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  nlohmann::json data_ = nlohmann::json::object();
  bool damaged_ = false;
  std::optional<std::string> unreadable_;
};

// Opens each store file once, so every reader of a file sees the same values.
class Stores {
 public:
  // `folder` is the application data folder, or why there is none: then every open fails with
  // that reason, and nothing is ever written elsewhere.
  explicit Stores(std::expected<std::filesystem::path, std::string> folder) : folder_(std::move(folder)) {}

  // The store of `name`: a relative path of plain parts, ending in ".json", without control
  // characters. Any other name is refused, so a page cannot reach a file outside the folder or
  // one other than the name it checked.
  std::expected<std::shared_ptr<Store>, std::string> open(const std::string& name);

 private:
  std::expected<std::filesystem::path, std::string> folder_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Store>> open_;
};

// Keeps a settings file found damaged (`why`) beside itself, byte for byte, as
// "<stem>-damaged-<UTC stamp><extension>", before anything is written over it, and logs that it was
// damaged and where the copy is. Such a copy is the user's and is never removed by the program. A
// file whose bytes a kept copy already holds is not copied again. The copy's path, or nothing when
// it could not be made (the log says why).
std::optional<std::filesystem::path> keep_damaged_copy(const std::filesystem::path& file, std::string_view why);
// Why a damaged file no copy of which could be kept takes no save (a full disk): what it holds
// would be gone with none kept. The copy is tried again at the next change.
inline constexpr const char* kDamagedNotKept = "it is damaged, and no copy of it as found could be kept beside it";

// The whole of a settings file, or the system's reason when it cannot be opened or read (a read
// error part-way is an error, never a shorter text).
std::expected<std::string, std::string> read_settings_file(const std::filesystem::path& file);

// The notice of a settings file that is there but cannot be read (`why`), in plain words; the
// stores and the notification settings tell it once each (app_notices).
std::string unreadable_settings_notice(const std::filesystem::path& file, const std::string& why);
void tell_unreadable(const std::filesystem::path& file, const std::string& why);

// Whether the settings file was found there and unreadable in this run. Nothing of this run is
// saved to it then, even once it reads again: the settings the run showed, and that the pages and
// the back end send back whole, were made from the defaults and would go over the user's. The next
// start takes the file in.
bool unreadable_this_run(const std::filesystem::path& file);
// The refusal of a save to such a file, in plain words; `why` is the reason it does not read now,
// or empty when it reads again.
std::string unreadable_refusal(const std::filesystem::path& file, const std::string& why);

// Removes from `folder` the temporary files a cut-off save of a store left ("<name>.json.tmp-<n>").
// Only while no other copy of the program may be saving there (at a start that holds the data
// folder's lock).
void remove_store_leftovers(const std::filesystem::path& folder);

// Writes `text` to `file` through a temporary file in the same folder and a rename, creating the
// folder when missing, so readers never see half a file.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file, std::string_view text);

}  // namespace app_lib::shell
