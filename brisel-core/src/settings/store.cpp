/*
 * Parses the preferences file into a map of its top-level members, from which the lookups pick one
 * key, so a missing or damaged file reaches them as an absent key.
 */
#include "settings/store.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace brisel_core::settings::store {

std::map<std::string, nlohmann::json> read_all(const std::filesystem::path& data_folder) {
  std::ifstream in(data_folder / "app_preferences.json", std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  // The parser refuses text that is not UTF-8, which reads as no preferences like any damage.
  auto value = nlohmann::json::parse(text.str(), nullptr, false);
  // A failed parse gives a discarded value, which is no object either, so this also catches an
  // empty file.
  if (!value.is_object()) return {};
  std::map<std::string, nlohmann::json> out;
  for (auto& [key, member] : value.items()) out.emplace(key, member);
  return out;
}

std::optional<nlohmann::json> get(const std::filesystem::path& data_folder, const std::string& key) {
  auto all = read_all(data_folder);
  auto it = all.find(key);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

bool remember_voices(const std::filesystem::path& data_folder) {
  auto value = get(data_folder, "remember_voices");
  // Only a literal false turns this off: 0 or "false" in quotes gives true, and get<bool> would
  // throw on them.
  return value && value->is_boolean() ? value->get<bool>() : true;
}

}  // namespace brisel_core::settings::store
