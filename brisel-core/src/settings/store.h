// Reads the application preferences file (app_preferences.json) that the desktop application
// writes; the core library only reads it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace brisel_core::settings::store {

// The file's top-level members; empty when the file is missing, unreadable, not UTF-8 JSON, or
// not an object. Read anew on every call.
std::map<std::string, nlohmann::json> read_all(const std::filesystem::path& data_folder);

// A copy of one top-level member, if present.
std::optional<nlohmann::json> get(const std::filesystem::path& data_folder, const std::string& key);

// Whether voice prints are kept and matched across meetings: the boolean under
// "remember_voices", true when it is missing or not a boolean.
bool remember_voices(const std::filesystem::path& data_folder);

}  // namespace brisel_core::settings::store
