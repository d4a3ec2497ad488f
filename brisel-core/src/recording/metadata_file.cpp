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

std::expected<void, std::string> update(const std::filesystem::path& folder,
                                        const std::function<std::expected<void, std::string>(nlohmann::ordered_json&)>& change) {
  const auto mutex = folder_mutex(folder);
  std::lock_guard lock(*mutex);
  auto current = read(folder);
  nlohmann::ordered_json value = current ? std::move(*current) : nlohmann::ordered_json::object();
  if (auto changed = change(value); !changed) return changed;
  std::string text;
  try {
    text = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  const auto file = folder / kMetadataFile;
  return atomic_file::write_via(file, atomic_file::unique_temporary_for(file), text);
}

}  // namespace brisel_core::recording::metadata_file
