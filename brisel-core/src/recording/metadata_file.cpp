#include "recording/metadata_file.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "recording/atomic_file.h"

namespace brisel_core::recording::metadata_file {

namespace {

// One mutex per folder for as long as someone holds or waits for it.
std::shared_ptr<std::mutex> folder_mutex(const std::filesystem::path& folder) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  auto key = std::filesystem::weakly_canonical(folder, ec);
  if (ec) key = std::filesystem::absolute(folder, ec);
  const std::string name = key.lexically_normal().string();
  std::lock_guard lock(registry_mutex);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  auto& slot = registry[name];
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<std::mutex>();
    slot = mutex;
  }
  return mutex;
}

// The file as it is on disk, and what that is.
std::pair<nlohmann::ordered_json, Found> load(const std::filesystem::path& folder) {
  const auto file = folder / kMetadataFile;
  std::error_code ec;
  if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found) return {nullptr, Found::Missing};
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) return {nullptr, Found::Unreadable};
  auto value = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (value.is_discarded()) return {nullptr, Found::Unreadable};
  const Found found = value.is_object() ? Found::Object : Found::OtherValue;
  return {std::move(value), found};
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> read(const std::filesystem::path& folder) {
  std::ifstream in(folder / kMetadataFile, std::ios::binary);
  if (!in) return std::unexpected(std::string("metadata.json could not be opened"));
  std::stringstream text;
  text << in.rdbuf();
  auto value = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(std::string("metadata.json is not a JSON object"));
  return value;
}

std::expected<void, std::string> update_found(
    const std::filesystem::path& folder, const std::function<std::expected<void, std::string>(nlohmann::ordered_json&, Found)>& change) {
  const auto mutex = folder_mutex(folder);
  std::lock_guard lock(*mutex);
  auto [value, found] = load(folder);
  if (auto changed = change(value, found); !changed) return changed;
  std::string text;
  try {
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
