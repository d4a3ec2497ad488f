#include "shell/store.h"

#include "database/date_time.h"
#include "log/log.h"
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
  tmp += ".tmp-" + std::to_string(std::random_device{}());
  if (auto written = brisel_core::recording::atomic_file::write_temporary(tmp, text); !written) {
    return std::unexpected("could not write " + file.string() + ": " + written.error());
  }
  // On the disk with its folder before it counts: after a power cut the file is the old or the
  // new text, never an empty one.
  if (auto placed = brisel_core::recording::atomic_file::put_in_place(tmp, file); !placed) {
    fs::remove(tmp, ec);
    return std::unexpected("could not replace " + file.string() + ": " + placed.error().message());
  }
  return {};
}

namespace {

constexpr char kStoreTarget[] = "app_lib::shell::store";

// The whole of `file`, or nothing when it cannot be opened or read.
std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// A kept copy of `file` beside it that holds `bytes`; nothing when there is none.
std::optional<fs::path> kept_copy_holding(const fs::path& file, const std::string& bytes) {
  const std::string prefix = file.stem().string() + "-damaged-";
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || it->path().extension() != file.extension()) continue;
    std::error_code size_ec;
    if (fs::file_size(it->path(), size_ec) != bytes.size() || size_ec) continue;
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
  if (auto kept = kept_copy_holding(file, *bytes)) {
    brisel_core::log::warn(kStoreTarget, "The settings file {} is damaged ({}); it is kept as found in {}", file.string(), why, kept->string());
    return kept;
  }
  const std::string stem = file.stem().string() + "-damaged-" + brisel_core::database::utc_file_stamp();
  fs::path copy = file.parent_path() / (stem + file.extension().string());
  // Another damaged text kept in the same second keeps its own copy.
  std::error_code ec;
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

void Store::reload() {
  nlohmann::json data = nlohmann::json::object();
  bool damaged = false;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file_, ec))) {
    const auto text = read_whole(file_);
    if (!text) {
      brisel_core::log::warn(kStoreTarget, "The settings file {} cannot be read; its settings are not used", file_.string());
    } else {
      auto parsed = nlohmann::json::parse(*text, nullptr, false);
      if (parsed.is_object()) {
        data = std::move(parsed);
      } else {
        damaged = true;
        (void)keep_damaged_copy(file_, text->empty() ? "it is empty" : parsed.is_discarded() ? "it is not JSON" : "it is not a JSON object");
      }
    }
  }
  std::lock_guard lock(mutex_);
  data_ = std::move(data);
  damaged_ = damaged;
}

bool Store::found_damaged() const {
  std::lock_guard lock(mutex_);
  return damaged_;
}

void Store::keep_damaged(std::string_view why) {
  std::lock_guard lock(mutex_);
  damaged_ = true;
  (void)keep_damaged_copy(file_, why);
}

std::optional<nlohmann::json> Store::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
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
  // A change that cannot be saved is undone, so what readers see is what the file holds.
  std::optional<nlohmann::json> before;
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
  if (data_.erase(key) == 0) return false;
  if (auto saved = save_locked(); !saved) return std::unexpected(saved.error());
  return true;
}

std::expected<void, std::string> Store::clear() {
  std::lock_guard lock(mutex_);
  data_ = nlohmann::json::object();
  return save_locked();
}

std::expected<void, std::string> Store::save_locked() const {
  return write_file_atomically(file_, data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<std::shared_ptr<Store>, std::string> Stores::open(const std::string& name) {
  auto relative = brisel_core::text::relative_path_from_text(name);
  if (!relative || relative->extension() != ".json" || relative->stem().empty()) {
    const std::string why = relative ? "expected a .json file name" : relative.error();
    return std::unexpected("invalid store path " + nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                           ": " + why);
  }
  if (!folder_) return std::unexpected("the store " + relative->string() + " cannot be opened: " + folder_.error());
  const std::string key = relative->string();
  std::lock_guard lock(mutex_);
  auto& store = open_[key];
  if (!store) store = std::make_shared<Store>(*folder_ / *relative);
  return store;
}

}  // namespace app_lib::shell
