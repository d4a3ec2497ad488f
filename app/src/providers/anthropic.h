// The chat models Anthropic offers, for the model settings: fetched with the page's key, kept 300 s,
// and the fallback list whenever that fails.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::ipc {
class CommandTable;
}
namespace app_lib::model_lists {
struct ListingConfig;
template <typename Record>
class ModelsCache;
}  // namespace app_lib::model_lists

namespace app_lib::anthropic {

struct AnthropicModel {
  std::string id;
  std::optional<std::string> display_name;
  bool operator==(const AnthropicModel&) const = default;
};
void to_json(nlohmann::json& out, const AnthropicModel& model);

// The settings key that replaces the service's address (tests and proxies).
inline constexpr const char* kBaseUrlSetting = "anthropic.api_base_url";
inline constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";

std::vector<AnthropicModel> get_fallback_models();

// The process-wide slot.
model_lists::ModelsCache<AnthropicModel>& models_cache();

// The listing procedure against `config`, with `cache` as the slot.
std::vector<AnthropicModel> list_models(const model_lists::ListingConfig& config, model_lists::ModelsCache<AnthropicModel>& cache,
                                   const std::optional<std::string>& api_key);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::anthropic
