/*
 * Prepares the two ends of a model list request: the address to ask, and the strict reading of the
 * JSON that comes back. Both work without shared state of their own; a refused answer is returned
 * as a description, leaving the choice of a fallback to the caller.
 */
#include "model_lists/listing.h"

#include <nlohmann/json.hpp>

#include "settings/kv.h"
#include "shell/app_handle.h"
#include "database/state.h"
#include "text/json_read.h"

namespace app_lib::model_lists {

ListingConfig config_from_settings(shell::AppHandle& app, const char* setting, std::string_view default_base) {
  // Only the address is set here; the timeout keeps the struct's default of 5000 ms.
  ListingConfig config{.base_url = std::string(default_base)};
  auto state = app.state().get<state::AppState>();
  if (!state) return config;
  auto url = brisel_core::settings::kv::get_setting(*state->pool(), setting);
  // A stored address that is not http(s) is ignored: the list never fails.
  if (url && (url->starts_with("https://") || url->starts_with("http://"))) config.base_url = *url;
  return config;
}

// Stops at the first fault and drops the entries read so far. An empty "data" array is no fault
// and gives an empty list.
std::expected<std::vector<Fields>, std::string> read_data_entries(std::string_view body, std::initializer_list<std::string_view> required,
                                                                  std::initializer_list<std::string_view> optional) {
  namespace jr = brisel_core::text::json_read;
  auto document = jr::parse(body);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return std::unexpected(jr::invalid_type("response", *document, "a map"));
  if (auto twice = jr::duplicated(*document, {"data"})) return std::unexpected(jr::duplicate_field(*twice));
  auto data = document->find("data");
  if (data == document->end()) return std::unexpected(jr::missing_field("data"));
  if (!data->is_array()) return std::unexpected(jr::invalid_type("data", *data, "a sequence"));
  std::vector<Fields> entries;
  for (const auto& entry : *data) {
    if (!entry.is_object()) return std::unexpected(jr::invalid_type("entry", entry, "a map"));
    Fields fields;
    // Looked for before the values are read, since a lookup by key yields one value and would not
    // show that the key was given twice.
    for (auto keys : {required, optional}) {
      if (auto twice = jr::duplicated(entry, keys)) return std::unexpected(jr::duplicate_field(*twice));
    }
    for (auto key : required) {
      auto it = entry.find(key);
      if (it == entry.end()) return std::unexpected(jr::missing_field(key));
      if (!it->is_string()) return std::unexpected(jr::invalid_type(key, *it, "a string"));
      fields.emplace(std::string(key), it->get<std::string>());
    }
    // Each optional key gets a place in the map even when absent or null: with "name" optional,
    // {"id": "a"} reads as id "a" and name without a value.
    for (auto key : optional) {
      auto it = entry.find(key);
      std::optional<std::string> value;
      if (it != entry.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(jr::invalid_type(key, *it, "a string"));
        value = it->get<std::string>();
      }
      fields.emplace(std::string(key), std::move(value));
    }
    entries.push_back(std::move(fields));
  }
  return entries;
}

}  // namespace app_lib::model_lists
