#include "shell/store.h"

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

Store::Store(fs::path file) : file_(std::move(file)) { reload(); }

void Store::reload() {
  nlohmann::json data = nlohmann::json::object();
  if (std::ifstream in(file_); in) {
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_object()) data = std::move(parsed);
  }
  std::lock_guard lock(mutex_);
  data_ = std::move(data);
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
